// SoC family and flash geometry of the target.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

struct ksvimgdesc;

inline constexpr unsigned CHIP_UNKNOWN = 0xFFFF;
inline constexpr std::uint32_t EMMC_SIZE_UNKNOWN = 0xFFFFFFFF;

inline constexpr const char *SOC_FAMILY_NODE = "/sys/devices/soc0/family";
inline constexpr const char *EMMC_DEVICE = "/dev/mmcblk0";
// Its name under /sys/block, which its boot partitions' names begin with.
inline constexpr const char *EMMC_DEVICE_NAME = EMMC_DEVICE + 5;  // past "/dev/"

// The block device that is measured and whose boot partitions are written; null until set.
extern const char *pblock_name;

unsigned get_chip_name();
// The same, from the family file at `family_node`.
unsigned get_chip_name(const char *family_node);
std::uint32_t ksv_get_size_emmc();
void ksv_param_init(ksvimgdesc *pksvimg);

// cppcheck takes the members of a constexpr table's type for unused.
struct chip_family {
    std::string_view codename;  // cppcheck-suppress unusedStructMember
    unsigned id;                // cppcheck-suppress unusedStructMember
};
// Checked in this order; the first codename the family line's second word begins with wins.
inline constexpr std::array<chip_family, 8> chip_families{{
    {"Birch", 2},
    {"Cedar", 3},
    {"Maple", 4},
    {"Willow", 5},
    {"Spruce", 6},
    {"Larch", 7},
    {"Aspen", 8},
    {"Rowan", 9},
}};

// The families the installer supports; it runs every other one as Rowan.
inline constexpr unsigned CHIP_TYPE_OTHER = 9;
constexpr bool chip_supported(unsigned family)
{
    return family == 3 || (family >= 5 && family <= 9);
}
// `chip_type` of a run on a board of `family`.
constexpr int chip_type_of_family(unsigned family)
{
    return static_cast<int>(chip_supported(family) ? family : CHIP_TYPE_OTHER);
}
// Codename of a family id; empty when it has none.
constexpr std::string_view chip_codename(unsigned family)
{
    for (const auto &chip : chip_families) {
        if (chip.id == family)
            return chip.codename;
    }
    return {};
}

// Family id of a family line: its second word matched against the codenames by prefix.
unsigned chip_family_from_line(std::string_view line);

struct emmc_sectors {
    std::uint32_t count;  // 512-byte sectors, clamped to EMMC_SIZE_UNKNOWN
    bool clamped;         // the device has 2^32 sectors or more
};
// Sector count of a device of `bytes` bytes.
emmc_sectors emmc_sectors_from_bytes(std::uint64_t bytes);
