/*
 * Predicts, without touching a board, how the installer's secure-boot comparison would end for one
 * family. The family picks an offset, the four bytes there are taken from the head of the boot
 * code, and they are compared with the OTP field when its value is known. Families without an
 * offset and packages without boot code pass before any byte is read.
 */
#include "fwinst_check/secure_boot.h"

#include <algorithm>
#include <cstdio>

#include "ksv_common/boot_code_value.h"
#include "ksv_common/chip.h"
#include "ksv_common/otp.h"

std::string hex_bytes(std::span<const std::uint8_t> bytes)
{
    std::string text;
    for (const std::uint8_t b : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

secure_boot_outcome secure_boot_for(unsigned family, bool present, std::uint64_t size,
                                    std::span<const std::uint8_t> head,
                                    const std::optional<otp_sg_id> &otp)
{
    const int chip_type = chip_type_of_family(family);
    const long offset = boot_code_value_offset(chip_type);
    const std::string runs_as = chip_supported(family) ? "" : " (not supported: runs as Rowan)";
    if (offset < 0)
        return {verdict::pass, "no value to compare on this family" + runs_as};
    if (!present)
        return {verdict::pass, "no boot_emmc.bind.bin: the installer bypasses the check"};

    // Bytes that head does not hold read as zero here, so head must reach offset + 4 whenever the
    // boot code itself does.
    const boot_code_value value = boot_code_value_at(head, offset);
    const auto value_bytes = std::span(value.data(), BOOT_CODE_VALUE_SIZE);
    const std::string where = "the 4 bytes at offset " + std::to_string(offset);
    // Judged by the full size, not by head: at offset 0x2F0 (752) a code of 754 bytes is short,
    // since the value ends at 756.
    const bool short_code = size < static_cast<std::uint64_t>(offset) + BOOT_CODE_VALUE_SIZE;
    const std::string ends_early =
        short_code ? " (the boot code of " + std::to_string(size) + " bytes ends before them: "
                                                                     "read as zero bytes)"
                   : "";
    const char *field = "TEEOS_SG_ID";
    for (const otp_info &info : otp_info_table) {
        if (info.otp_id == OTP_ID_TEEOS_SG_ID)
            field = info.name.data();
    }
    // With no OTP value there is nothing to compare, so the text states what the board must hold,
    // and only a short boot code raises a warning.
    if (!otp) {
        return {short_code ? verdict::warn : verdict::pass,
                where + " read " + hex_bytes(value_bytes) + ends_early + ": the board's " + field +
                    " (OTP id " + std::to_string(OTP_ID_TEEOS_SG_ID) + ") must hold " +
                    hex_bytes(value_bytes) + " in buffer order, or the installer refuses"};
    }
    otp_buffer otp_bytes{};
    std::copy(otp->begin(), otp->end(), otp_bytes.begin());
    if (boot_code_matches_otp(otp_bytes, value))
        return {verdict::pass, where + " read " + hex_bytes(value_bytes) + ends_early +
                                   ", equal to " + field + ": the check passes"};
    return {verdict::fail, where + " read " + hex_bytes(value_bytes) + ends_early + ", " + field +
                               " is " + hex_bytes(*otp) +
                               ": the installer refuses the package (\"Compare fail!!\") before "
                               "writing anything"};
}
