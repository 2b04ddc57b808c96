/*
 * Adds up the seconds an install should take from byte counts and the write speed; parts that do
 * not apply stay zero.
 */
#include "fwinst_check/timing.h"

install_time estimate_install_time(const install_time_inputs &in)
{
    const double bytes_per_second = in.write_mbps * 1e6;
    install_time t;
    t.image = static_cast<double>(in.mapped_bytes) / bytes_per_second;
    if (in.boot_code) {
        // Rounds up to whole blocks: 5000 bytes count as 8192, and 0 stays 0.
        const std::uint64_t padded =
            (in.boot_code_bytes + BOOT_CODE_BLOCK - 1) / BOOT_CODE_BLOCK * BOOT_CODE_BLOCK;
        t.boot_code = 2.0 * static_cast<double>(padded) / bytes_per_second;
    }
    t.fixed = INSTALL_FIXED_SECONDS;
    if (in.factory) {
        t.factory = FACTORY_FLUSHES_MAX * static_cast<double>(in.factory_copy_bytes) / bytes_per_second;
        t.fixed += FACTORY_FLUSHES_MAX * FACTORY_FLUSH_FIXED_SECONDS;
    }
    t.total = t.image + t.boot_code + t.factory + t.fixed;
    return t;
}
