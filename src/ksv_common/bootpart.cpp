#include "ksv_common/bootpart.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "ksv_common/chip.h"
#include "ksv_common/command.h"
#include "ksv_common/log.h"
#include "ksv_common/shell_tools.h"
#include "ksv_common/tool_archive.h"
#include "ksv_common/ksvimgdesc.h"

namespace {

// The device path followed by "boot0" and "boot1".
std::array<std::string, 2> bootpart_paths;

// Whether the tool archive lists `member`: 1 or 0, -1 when it cannot be listed.
int tool_archive_holds(const char *tools, const char *member)
{
    std::FILE *listing = popen(tar_list_command(tools).c_str(), "re");
    if (!listing)
        return -1;
    bool found = false;
    std::array<char, 4096> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), listing)) {
        line[std::strcspn(line.data(), "\n")] = '\0';
        found = found || std::strcmp(line.data(), member) == 0;
    }
    if (pclose(listing) != 0)
        return -1;
    return found ? 1 : 0;
}

}  // namespace

int ksv_burn_bootcode(ksvimgdesc *pksvimg)
{
    return ksv_burn_bootcode(pksvimg, BOOTPART_LAYOUT);
}

int ksv_burn_bootcode(ksvimgdesc *pksvimg, const bootpart_layout &layout)
{
    const char *tools = pksvimg->tool_path.data();
    if (KSV_COMMAND(tar_unpack_fresh_command(tools, layout.staging, TOOL_BOOT_CODE), 0) < 0) {
        // Only a package without boot code skips the step: a boot code that is there but
        // could not be extracted (a full /tmp, a read error) leaves the old one under the image.
        const int holds = tool_archive_holds(tools, TOOL_BOOT_CODE);
        if (holds == 0) {
            KSV_LOG(LOG_DEBUG, "untar boot_emmc.bind.bin fail\r\n");
            return 1;
        }
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("%s of %s could not be extracted\r\n"),
                TOOL_BOOT_CODE, pksvimg->tool_path.data());
        return -1;
    }

    KSV_LOG(LOG_INFO, "\r\n[Start Burn Bootpart area fw]\r\n");

    // No device named yet: nothing to write to.
    if (!pblock_name) {
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("write bootpart fail\r\n"));
        return -1;
    }
    bootpart_paths[0] = format_text("%sboot0", pblock_name);
    bootpart_paths[1] = format_text("%sboot1", pblock_name);
    const std::string boot_code = format_text("%s/%s", layout.staging, TOOL_BOOT_CODE);

    // Each copy is durable before its guard is set again and before the other partition is
    // touched: one whole boot code stays whatever moment power fails.
    for (int n = 0; n < 2; ++n) {
        const std::string guard = force_ro_node(layout.sys_block, n);
        if (KSV_COMMAND(force_ro_command(guard, false), 0) < 0) {
            KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("set ro fail\r\n"));
            return -1;
        }
        if (KSV_COMMAND(dd_write_padded_command(boot_code, bootpart_paths[n], {.bs = 4096}), 0) <
            0) {
            KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("write bootpart fail\r\n"));
            return -1;
        }
        if (KSV_COMMAND(force_ro_command(guard, true), 0) < 0) {
            KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("set ro fail\r\n"));
            return -1;
        }
    }
    return 0;
}
