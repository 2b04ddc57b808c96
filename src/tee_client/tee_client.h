// Queries to the OTP trusted application in the secure world.
#pragma once

#include <cstdint>

// The board's secure-boot state byte (0..255), or the nonzero result code of the first TEE
// call that failed.
std::int32_t ksv_get_secure_boot();

// Runs OTP operation `op` on field `field` (the trusted application's numbering) over the
// `len` bytes of `buf`. 0, or -1 on any failure.
int ksv_tee_otp_operate(std::uint32_t op, std::uint32_t field, std::uint8_t *buf,
                        std::uint32_t len);

// True when the TEE client library linked in is the project's simulated layer: a test build,
// whose secure-boot check never reaches a board's secure world.
bool ksv_tee_client_simulated();
