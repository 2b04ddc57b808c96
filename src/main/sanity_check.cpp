/*
 * Gates an install on a match between two values: bytes at a chip-dependent offset of the boot
 * code unpacked from the tool archive, and an OTP field of the board. With no TEE device, no
 * offset for the chip, no boot code in the archive or no OTP answer there is nothing to compare,
 * and the result is 0. A simulated client on a real TEE node, an unreadable boot code and a
 * mismatch give -1.
 */
#include "main/sanity_check.h"

#include <cstdio>

#include "ksv_common/command.h"
#include "ksv_common/fileio.h"
#include "ksv_common/log.h"
#include "ksv_common/otp.h"
#include "ksv_common/shell_tools.h"
#include "ksv_common/tool_archive.h"
#include "ksv_common/unique_fd.h"
#include "tee_client/tee_client.h"

int read_boot_code_value(const char *path, long offset, boot_code_value &value)
{
    const unique_file stream(std::fopen(path, "rb"));
    // Seeking past the end of a file succeeds, so an offset beyond a short boot code is not an
    // error here: the read then delivers nothing and the function returns 0 with `value`
    // unchanged.
    if (!stream || std::fseek(stream.get(), offset, SEEK_SET) != 0)
        return -1;
    std::fread(value.data(), 1, BOOT_CODE_VALUE_SIZE, stream.get());
    return std::ferror(stream.get()) ? -1 : 0;
}

int ksv_sanity_check(const char *tool_path, int chip_type)
{
    if (!ksv_path_exists(TEE_DEVICE)) {
        KSV_LOG(LOG_INFO, "TEE not enable, bypass sanity check.\n");
        return 0;
    }
    // The simulated client reads its configuration from a file there: on a board's TEE node
    // every query would fail and the check would be bypassed, never made.
    if (ksv_tee_client_simulated() && ksv_is_char_device(TEE_DEVICE)) {
        KSV_LOG(LOG_FAIL,
                KSV_FAIL_TEXT("test build (simulated TEE client) on a board with a TEE: %s is a "
                              "character device, install refused\n"),
                TEE_DEVICE);
        return -1;
    }

    const std::int32_t secure_boot = ksv_get_secure_boot();
    KSV_LOG(LOG_INFO, "secure_boot: 0x%x", static_cast<unsigned>(secure_boot));

    const long offset = boot_code_value_offset(chip_type);
    if (offset < 0)
        return 0;

    KSV_COMMAND(tar_extract_member_command(tool_path, TOOL_MEMBER_DIR, TOOL_BOOT_CODE), 1);
    const std::string boot_code = tool_member_path(TOOL_BOOT_CODE);
    if (!ksv_path_exists(boot_code.c_str())) {
        KSV_LOG(LOG_INFO, "Can't find boot_emmc.bind.bin, bypass sanity check.\n");
        return 0;
    }

    KSV_LOG(LOG_DEBUG, "found boot_emmc.bind.bin\r\n");
    boot_code_value value{};
    // The outcome is only kept for now: the OTP read comes first, so a board that cannot answer it
    // is bypassed even when the boot code is unreadable.
    const bool value_read = read_boot_code_value(boot_code.c_str(), offset, value) == 0;

    otp_buffer otp{};
    int otp_length = 64;
    if (ksv_otp_read(OTP_ID_TEEOS_SG_ID, otp.data(), &otp_length) != 0) {
        KSV_LOG(LOG_INFO, "Command not support, bypass sanity check.\n");
        return 0;
    }

    // A boot code that is there but cannot be read cannot be shown to suit the board.
    if (!value_read) {
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("Can't read %s, sanity check fail!!\n"),
                boot_code.c_str());
        return -1;
    }
    if (boot_code_matches_otp(otp, value)) {
        KSV_LOG(LOG_INFO, "Compare Pass!!\n");
        return 0;
    }
    KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("Compare fail!!\n"));
    return -1;
}
