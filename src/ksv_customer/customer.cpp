/*
 * Starts the install UI for the display the board has. The device directory is probed for a
 * framebuffer or DRM node, the display kind found selects an archive name, and that archive is
 * taken out of the tool archive, unpacked and its program started through popen. The resulting
 * stream is kept in the descriptor's ui_pipe; without a display or an archive, ui_pipe is null,
 * reboot_enable is 0 and nothing is started.
 */
#include "ksv_customer/customer.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "ksv_common/command.h"
#include "ksv_common/fileio.h"
#include "ksv_common/log.h"
#include "ksv_common/shell_tools.h"
#include "ksv_common/ksvimgdesc.h"

const char *ui_archive_name(display_kind kind)
{
    switch (kind) {
    case display_kind::framebuffer: return "customer.tar";
    case display_kind::drm: return "customer_drm.tar";
    case display_kind::none: break;
    }
    return nullptr;
}

int ksv_customer_init(ksvimgdesc *pksvimg)
{
    return ksv_customer_init(pksvimg, CUSTOMER_LAYOUT);
}

int ksv_customer_init(ksvimgdesc *pksvimg, const customer_layout &layout)
{
    // Display detection, in this order; the log lines name this function.
    display_kind kind = display_kind::none;
    const std::string fb0 = format_text("%s/fb0", layout.dev);
    const std::string graphics_fb0 = format_text("%s/graphics/fb0", layout.dev);
    if (ksv_path_exists(fb0.c_str())) {
        KSV_LOG(LOG_LOG, "/dev/fb0 found\n");
        kind = display_kind::framebuffer;
    } else if (ksv_path_exists(graphics_fb0.c_str())) {
        // The node exists only under graphics/, so a link makes it reachable as <dev>/fb0 as well.
        KSV_COMMAND(
            format_text("ln -s %s %s", shell_word(graphics_fb0).c_str(), shell_word(fb0).c_str()),
            0);
        kind = display_kind::framebuffer;
    } else if (ksv_path_exists(format_text("%s/dri/card0", layout.dev).c_str())) {
        std::puts("/dev/dri/card0 found");
        kind = display_kind::drm;
    }
    if (kind == display_kind::none) {
        KSV_LOG(LOG_LOG, "no fb0 found, stop IPC with ap\n");
        pksvimg->ui_pipe = nullptr;
        pksvimg->reboot_enable = 0;
        return -1;
    }

    const char *archive = ui_archive_name(kind);
    if (KSV_COMMAND(tar_extract_member_command(pksvimg->tool_path.data(), layout.tmp, archive), 1) <
        0) {
        KSV_LOG(LOG_DEBUG, "Can't extract customer!\r\n");
        pksvimg->ui_pipe = nullptr;
        pksvimg->reboot_enable = 0;
        return -1;
    }

    KSV_COMMAND(tar_unpack_command(format_text("%s/%s", layout.tmp, archive),
                                   format_text("%s/installUI", layout.tmp)),
                0);

    // Quoted once here, so the chmod and start commands insert it as it is; quoting it again would
    // break the path.
    const std::string program =
        shell_word(format_text("%s/installUI/%s", layout.tmp, UI_PROGRAM));
    KSV_LOG(LOG_LOG, "[Start customer]\r\n\r\n");
    // Runs as root: not writable by others.
    KSV_COMMAND(format_text("chmod 755 %s", program.c_str()), 0);

    const std::string cmd = format_text("%s %s", program.c_str(),
                                        shell_word(format_text("%s/progress", layout.tmp)).c_str());
    KSV_LOG(LOG_DEBUG, "cmd:%s\r\n", cmd.c_str());
    // Pending installer text goes out before the UI writes to the same stdout. The "e" in the
    // popen mode keeps tools started later from inheriting this end of the pipe.
    std::fflush(stdout);
    // The UI's standard input: kept open, never written, until the installer ends.
    pksvimg->ui_pipe = popen(cmd.c_str(), "we");

    KSV_LOG(LOG_LOG, "                                         \r\n");
    return 0;
}
