// The secure-boot word of a boot code: where each family keeps it, and how it is compared
// with the board's OTP field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Bytes of the boot code value that are compared, and the buffers that hold both sides.
inline constexpr std::size_t BOOT_CODE_VALUE_SIZE = 4;
using boot_code_value = std::array<std::uint8_t, 8>;
using otp_buffer = std::array<std::uint8_t, 256>;

// Byte offset of the value in boot_emmc.bind.bin for `chip_type`, or -1 when the family
// has no value to compare.
constexpr long boot_code_value_offset(int chip_type)
{
    if (chip_type > 8)
        return -1;
    return chip_type == 8 ? 0x270 : 0x2F0;
}

// The first bytes of the OTP field against the boot code value, as each was stored.
constexpr bool boot_code_matches_otp(const otp_buffer &otp, const boot_code_value &value)
{
    for (std::size_t i = 0; i < BOOT_CODE_VALUE_SIZE; ++i)
        if (otp[i] != value[i])
            return false;
    return true;
}

// The value at `offset` of a boot code held in memory, as read_boot_code_value reads it:
// bytes past the end of the code stay zero.
constexpr boot_code_value boot_code_value_at(std::span<const std::uint8_t> code, long offset)
{
    boot_code_value value{};
    for (std::size_t i = 0; i < BOOT_CODE_VALUE_SIZE; ++i) {
        const std::size_t at = static_cast<std::size_t>(offset) + i;
        if (offset >= 0 && at < code.size())
            value[i] = code[at];
    }
    return value;
}
