// SoC family and flash geometry of the target.
#pragma once

#include <cstdint>
#include <string_view>

struct ksvimgdesc;

inline constexpr unsigned CHIP_UNKNOWN = 0xFFFF;
inline constexpr std::uint32_t EMMC_SIZE_UNKNOWN = 0xFFFFFFFF;

inline constexpr const char *SOC_FAMILY_NODE = "/sys/devices/soc0/family";
inline constexpr const char *EMMC_DEVICE = "/dev/mmcblk0";

// The block device that is measured and whose boot partitions are written; null until set.
extern const char *pblock_name;

unsigned get_chip_name();
// The same, from the family file at `family_node`.
unsigned get_chip_name(const char *family_node);
std::uint32_t ksv_get_size_emmc();
void ksv_param_init(ksvimgdesc *pksvimg);

// Family id of a family line: its second word matched against the codenames by prefix.
unsigned chip_family_from_line(std::string_view line);

struct emmc_sectors {
    std::uint32_t count;  // 512-byte sectors, clamped to EMMC_SIZE_UNKNOWN
    bool clamped;         // the device has 2^32 sectors or more
};
// Sector count of a device of `bytes` bytes.
emmc_sectors emmc_sectors_from_bytes(std::uint64_t bytes);
