// The install sequence: one run from the command line to the restart of the board.
#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "ksv_common/bootpart.h"
#include "ksv_common/chip.h"
#include "ksv_common/command.h"
#include "ksv_common/fileio.h"
#include "ksv_common/ksvimgdesc.h"
#include "ksv_common/log.h"
#include "ksv_common/shell_tools.h"
#include "ksv_common/tool_archive.h"
#include "ksv_common/wear.h"
#include "ksv_customer/customer.h"
#include "ksv_customer/progress.h"
#include "ksv_factory/factory.h"
#include "main/arguments.h"
#include "main/build_info.h"
#include "main/install.h"
#include "main/install_result.h"
#include "main/sanity_check.h"
#include "tee_client/tee_client.h"

int chip_type = 0;
int factory_install_requested = 0;

namespace {

constexpr const char *BANNER_LINE =
    "*********************************************************************************************"
    "\r\n";
constexpr const char *USAGE_TEXT =
    "Usage: ./fwinst <source> <size> <project> <soc type>\r\n\r\n"
    "        <source>\t-  input install image file path.\r\n"
    "        <size>\t\t-  flash total size.\r\n"
    "        <project>\t-  project dirctory name (android/generic).\r\n"
    "        <soc type>\t-  (0=M7x | 1=N4x | 2=P2x | 3=N4xb | 4=P5c | 5=P8d | 6=P6e | 7=Q3).\r\n";

// The banner of a build whose TEE client is the simulated layer.
constexpr const char *TEST_BUILD_LINE =
    "TEST BUILD: simulated TEE client, no secure-boot check against the board: not for a "
    "board\r\n";

constexpr const char *VENDOR_FW_MOUNT = "/vendor/av_fw";
constexpr const char *USB_MOUNT = "/mnt/usb";

// Whether writing the image would put the board's factory data at risk, with the reason
// logged: a factory partition the load could not use, or a valid copy that it could not unpack.
bool board_factory_data_at_risk(const factory_board_data &board)
{
    // A partition the load could not use may still hold the board's copies.
    switch (board.unusable) {
    case factory_unusable::area_refused:
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("the board's factory partition is refused: nothing is "
                                        "written, the board is left as it is\r\n"));
        return true;
    case factory_unusable::no_directory:
        KSV_LOG(LOG_FAIL,
                KSV_FAIL_TEXT("the factory directory %s cannot be made, the board's factory "
                              "data cannot be saved: nothing is written, the board is left as "
                              "it is\r\n"),
                factory_get_dir());
        return true;
    case factory_unusable::none:
        break;
    }
    // The image would overwrite the only valid copy of data that is not saved.
    if (factory_board_data_lost(board)) {
        KSV_LOG(LOG_FAIL,
                KSV_FAIL_TEXT("the board's factory copy %u (seq_num %u) could not be "
                              "unpacked: nothing is written, the board is left as it is\r\n"),
                static_cast<unsigned>(board.copy), board.seq_num);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    const time_t start_time = time(nullptr);
    ksvimgdesc desc{};
    ksvimgdesc *pksvimg = &desc;

    // Close-on-exec: the tools and the install UI need no handle on the log.
    log_file = std::fopen(INSTALL_LOG_PATH, "we");

    KSV_LOG(LOG_INFO, "%s", BANNER_LINE);
    KSV_LOG(LOG_INFO, "KSV installer, date:%s, time:%s COMMIT:%s \r\n", KSV_BUILD_DATE,
            KSV_BUILD_TIME, KSV_BUILD_COMMIT);
    KSV_LOG(LOG_INFO, "%s", BANNER_LINE);
    if (ksv_tee_client_simulated())
        KSV_LOG(LOG_INFO, "%s", TEST_BUILD_LINE);

    if (ksv_store_arguments(argc, argv, pksvimg) < 0) {
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("\r\n%s\r\n\r\n%s %s rev.%s\r\n"), USAGE_TEXT,
                KSV_BUILD_DATE, KSV_BUILD_TIME, KSV_BUILD_COMMIT);
        return -1;
    }

    KSV_LOG(LOG_DEBUG, "argc:%d", argc);
    for (int i = 0; i < argc; ++i)
        KSV_LOG(LOG_DEBUG, ", argv[%d]=%s", i, argv[i]);
    KSV_LOG(LOG_RAW, KSV_FAIL_TEXT("\r\n"));

    KSV_LOG(LOG_INFO, "ksvimgdesc.tarfile_path:%s\n", pksvimg->tarfile_path.data());
    KSV_LOG(LOG_INFO, "ksvimgdesc.tool_path:%s\n", pksvimg->tool_path.data());

    // A longer path would be stored cut and name another file.
    bool paths_fit = true;
    for (int i = 1; i < argc && i <= 2; ++i) {
        if (std::strlen(argv[i]) >= KSV_PATH_FIELD) {
            KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("argument %d is longer than %zu characters, "
                                            "refused\r\n"), i, KSV_PATH_FIELD - 1);
            paths_fit = false;
        }
    }

    // Preparation, then the writing phase. A failed step skips the rest of its phase and the
    // run goes on to its ending.
    install_steps steps;
    do {
        if (!paths_fit)
            break;
        if (ksv_path_exists(VENDOR_FW_MOUNT))
            KSV_COMMAND(format_text("umount %s", VENDOR_FW_MOUNT), 1);

        const unsigned family = get_chip_name();
        if (chip_supported(family)) {
            const std::string_view name = chip_codename(family);
            KSV_LOG(LOG_DEBUG, "CHIP: %.*s\n", static_cast<int>(name.size()), name.data());
        } else {
            KSV_LOG(LOG_DEBUG, "NOT SUPPORT CHIP TYPE, break\r\n");
        }
        chip_type = chip_type_of_family(family);

        // A boot code that does not suit the board's secure boot ends the run here.
        steps.sanity_check = ksv_sanity_check(pksvimg->tool_path.data(), chip_type);
        if (*steps.sanity_check < 0)
            break;

        KSV_COMMAND(tar_extract_member_command(pksvimg->tool_path.data(), TOOL_MEMBER_DIR,
                                               TOOL_FACTORY_MARKER),
                    1);
        if (ksv_path_exists(tool_member_path(TOOL_FACTORY_MARKER).c_str())) {
            KSV_LOG(LOG_DEBUG, "insatll factory\r\n");
            factory_install_requested = 1;
        }
        steps.factory_requested = factory_install_requested == 1;

        ksv_param_init(pksvimg);
        KSV_COMMAND(format_text("mkfifo %s -m666", PROGRESS_PIPE), 1);
        ksv_customer_init(pksvimg);

        // A worn-out eMMC is refused before anything is written.
        steps.wear_check = get_emmc_life_time();
        if (*steps.wear_check < 0)
            break;

        factory_board_data board;
        if (steps.factory_requested) {
            board = factory_load(nullptr, pksvimg);
            if (board.result < 0)
                KSV_LOG(LOG_DEBUG, "factory_load fail\r\n");
            steps.board_factory_data_lost = board_factory_data_at_risk(board);
            if (steps.board_factory_data_lost)
                break;
        }

        steps.bmap_extract = KSV_COMMAND(
            tar_extract_member_command(pksvimg->tool_path.data(), TOOL_MEMBER_DIR, TOOL_BMAP), 1);
        if (*steps.bmap_extract < 0)
            break;

        steps.bmaptool = KSV_COMMAND(bmaptool_copy_command(pksvimg->tarfile_path.data(),
                                                           tool_member_path(TOOL_BMAP),
                                                           EMMC_DEVICE, PROGRESS_PIPE),
                                     1);
        if (*steps.bmaptool == 0) {
            steps.burn_bootcode = ksv_burn_bootcode(pksvimg);
            if (*steps.burn_bootcode == 1)
                KSV_LOG(LOG_DEBUG, "Bypass burn bootpart\r\n");
        }

        // Runs whatever bmaptool did.
        if (steps.factory_requested) {
            steps.install_factory = ksv_install_factory(pksvimg, board);
            if (*steps.install_factory >= 0)
                steps.flush_pingpong = ksv_flush_pingpong_factory_mac(pksvimg);
        }
    } while (false);
    const bool success = ksv_install_succeeded(steps);

    KSV_LOG(LOG_INFO, "\r\ninstall time:%.0lf seconds\r\n", difftime(time(nullptr), start_time));
    KSV_LOG(LOG_INFO, "ZDT ksv_installer, date:%s, time:%s COMMIT:%s \r\n", KSV_BUILD_DATE,
            KSV_BUILD_TIME, KSV_BUILD_COMMIT);
    if (success) {
        KSV_LOG(LOG_INFO, KSV_SUCCESS_TEXT("\r\n=== INSTALL SUCCESS ===\r\n\r\n"));
        if (pksvimg->stop_reboot == 1)  // 0 in every run: ksv_param_init sets it, none changes it
            KSV_LOG(LOG_INFO, "STOP_REBOOT\r\n");
    }

    if (log_file) {
        std::fclose(log_file);
        log_file = nullptr;
        if (success)
            KSV_COMMAND(format_text("cp -f %s %s/", INSTALL_LOG_PATH, USB_MOUNT), 0);
        else
            KSV_COMMAND(format_text("cp -f %s %s/install_fail.log", INSTALL_LOG_PATH, USB_MOUNT), 0);
        KSV_COMMAND(std::string("sync"), 0);
        KSV_COMMAND(std::string("sync"), 0);
    }

    if (success) {
        if (pksvimg->stop_reboot == 1)  // never, as above
            return 0;
        if (pksvimg->reboot_enable == 1) {
            for (int n = pksvimg->reboot_delay; n >= 1; --n) {
                KSV_LOG(LOG_LOG, "reboot after %d seconds...\r", n);
                std::fflush(stdout);
                sleep(1);
            }
            KSV_LOG(LOG_INFO, "rebooting... \r\n");
        }
        std::fflush(stdout);
        reboot(RB_AUTOBOOT);
        return 0;
    }

    if (ksv_progress_send(PROGRESS_PIPE, "BURN_FAIL\n", pksvimg->ui_pipe != nullptr))
        KSV_LOG(LOG_DEBUG, "BURN_FAIL sent to %s\r\n", PROGRESS_PIPE);
    else
        KSV_LOG(LOG_DEBUG, "no reader on %s, BURN_FAIL not sent\r\n", PROGRESS_PIPE);
    KSV_LOG(LOG_INFO, KSV_FAIL_TEXT("ret_result = %d, should not happened!\r\n"), -1);
    return -1;
}
