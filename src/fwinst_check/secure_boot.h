// The secure-boot check of the boot code, per board family, as the installer makes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fwinst_check/options.h"
#include "fwinst_check/report.h"

struct secure_boot_outcome {
    verdict result;
    std::string text;
};

// The check on a board of `family` (with a TEE whose OTP field reads `otp`, when known) for
// a boot code of `size` bytes that begins with `head`; `present` false: none in the package.
secure_boot_outcome secure_boot_for(unsigned family, bool present, std::uint64_t size,
                                    std::span<const std::uint8_t> head,
                                    const std::optional<otp_sg_id> &otp);

// Four bytes as eight hexadecimal digits in buffer order, the form --otp-sg-id takes.
std::string hex_bytes(std::span<const std::uint8_t> bytes);
