// Secure-boot image check: the boot code in the package against the board's OTP value.
#pragma once

#include "ksv_common/boot_code_value.h"

inline constexpr const char *TEE_DEVICE = "/dev/tee0";

// Reads the value at `offset` of `path`; bytes past the end of the file stay as they are.
// 0, or -1 when the file cannot be opened or read.
int read_boot_code_value(const char *path, long offset, boot_code_value &value);

// Runs the check for the tool archive at `tool_path`: 0 to go on with the install, -1 when
// the boot code does not suit the board.
int ksv_sanity_check(const char *tool_path, int chip_type);
