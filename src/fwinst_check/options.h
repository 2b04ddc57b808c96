// The command line of fwinst-check.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr double DEFAULT_WRITE_MBPS = 40;
inline constexpr std::uint64_t DEFAULT_BOOT_SIZE = 4u << 20;

using otp_sg_id = std::array<std::uint8_t, 4>;

struct check_options {
    std::string image;
    std::string tools;
    std::vector<unsigned> families;  // family ids named; empty: every supported family
    std::optional<otp_sg_id> otp;
    std::optional<std::uint64_t> emmc_size;
    std::uint64_t boot_size = DEFAULT_BOOT_SIZE;
    double write_mbps = DEFAULT_WRITE_MBPS;
    bool json = false;
    bool strict = false;
    bool help = false;
};

extern const char *const CHECK_USAGE;

// A size in bytes with an optional K, M, G or T suffix (powers of 1024).
bool parse_size(std::string_view text, std::uint64_t &out);
// Four bytes in buffer order as eight hexadecimal digits, with or without 0x.
bool parse_otp_sg_id(std::string_view text, otp_sg_id &out);
// A family codename, matched as the installer matches a family line's second word.
bool parse_family(std::string_view text, unsigned &id);

// Empty on success, else what is wrong with the command line.
std::string parse_options(int argc, const char *const *argv, check_options &out);
