// The expected time of an install on an eMMC of a given write speed.
#pragma once

#include <cstdint>

// Boot code writes are whole blocks of dd's bs=4096, padded.
inline constexpr std::uint64_t BOOT_CODE_BLOCK = 4096;
// Copies written by a factory install: the merge, then the refresh of both halves (a fourth
// when the refresh ends on copy 1).
inline constexpr unsigned FACTORY_FLUSHES_MAX = 4;
// The installer's own steps and the tools it starts (bmaptool's start above all): 0.1 to
// 0.2 s on the simulated board; a factory install adds its tar, dd and sync runs per flush.
inline constexpr double INSTALL_FIXED_SECONDS = 0.2;
inline constexpr double FACTORY_FLUSH_FIXED_SECONDS = 0.05;
// The countdown before the restart when an install UI was started.
inline constexpr double REBOOT_COUNTDOWN_SECONDS = 5;

struct install_time_inputs {
    std::uint64_t mapped_bytes = 0;
    bool boot_code = false;
    std::uint64_t boot_code_bytes = 0;
    bool factory = false;
    std::uint64_t factory_copy_bytes = 0;  // one copy as written, at most half the partition
    double write_mbps = 40;                 // MB/s, 10^6 bytes a second
};

struct install_time {
    double image = 0;
    double boot_code = 0;
    double factory = 0;
    double fixed = 0;
    double total = 0;  // without the countdown
};

install_time estimate_install_time(const install_time_inputs &in);
