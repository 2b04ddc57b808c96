// OTP fields read through the secure world.
#pragma once

#include <array>
#include <cstdint>

// Installer OTP ids run from 0 to OTP_ID_COUNT - 1.
inline constexpr int OTP_ID_COUNT = 58;
inline constexpr int OTP_ID_SECURE_BOOT_SW = 0;
inline constexpr int OTP_ID_TEEOS_SG_ID = 11;
// Length of every field that otp_info_table does not list.
inline constexpr int OTP_DEFAULT_LENGTH = 16;

// Field number of the OTP trusted application for each installer OTP id.
inline constexpr std::array<std::uint8_t, OTP_ID_COUNT> otp_field_map = {
    5,   88,  103, 52, 53,  3,   104, 105, 106, 107,  // 0
    108, 1,   47,  48, 49,  50,  51,  109, 110, 111,  // 10
    70,  112, 7,   113, 114, 17, 8,   9,   10,  11,   // 20
    12,  13,  115, 25, 26,  18,  4,   32,  27,  116,  // 30
    14,  15,  117, 0,  34,  16,  118, 102, 38,  37,   // 40
    42,  119, 83,  120, 121, 87, 122, 123,            // 50
};

struct otp_info {
    std::int32_t otp_id;
    std::uint32_t word;  // 1 in every row, read by nothing
    std::array<char, 32> name;
    std::uint32_t bits;  // width of the field
};

inline constexpr std::array<otp_info, 2> otp_info_table = {{
    {OTP_ID_SECURE_BOOT_SW, 1, {"SECURE_BOOT_SW"}, 2},
    {OTP_ID_TEEOS_SG_ID, 1, {"TEEOS_SG_ID"}, 32},
}};

// Length in bytes of the field of a valid `otp_id`: its bits rounded up to bytes when
// otp_info_table lists it, OTP_DEFAULT_LENGTH otherwise.
constexpr int otp_field_length(int otp_id)
{
    int length = OTP_DEFAULT_LENGTH;
    for (const otp_info &info : otp_info_table) {
        if (otp_id == info.otp_id)
            length = static_cast<int>((info.bits >> 3) + ((info.bits & 7) != 0 ? 1 : 0));
    }
    return length;
}

// Reads the field of `otp_id` into `buf` (at least OTP_DEFAULT_LENGTH bytes). 0 with the
// field length stored in *len_out, or -1 with *len_out untouched.
int ksv_otp_read(int otp_id, std::uint8_t *buf, int *len_out);
