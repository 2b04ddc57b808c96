// SoC family and flash geometry of the target.
#pragma once

#include <cstdint>

struct ksvimgdesc;

inline constexpr unsigned CHIP_UNKNOWN = 0xFFFF;
inline constexpr std::uint32_t EMMC_SIZE_UNKNOWN = 0xFFFFFFFF;

// The block device that is measured and whose boot partitions are written; null until set.
extern const char *pblock_name;

unsigned get_chip_name();
std::uint32_t ksv_get_size_emmc();
void ksv_param_init(ksvimgdesc *pksvimg);
