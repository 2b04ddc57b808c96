// eMMC write protection: the controller's boot code region status and MMC commands.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

inline constexpr int WP_QUERY_REQUEST = 3;
inline constexpr std::size_t EXT_CSD_SIZE = 512;

// EXT_CSD bytes of the range operation.
inline constexpr std::uint8_t EXT_CSD_USER_WP = 171;
inline constexpr std::uint8_t EXT_CSD_ERASE_GROUP_DEF = 175;
inline constexpr std::uint8_t EXT_CSD_REV = 192;
inline constexpr std::uint8_t EXT_CSD_HC_WP_GRP_SIZE = 221;
inline constexpr std::uint8_t EXT_CSD_HC_ERASE_GRP_SIZE = 224;

// With request 3: reads the controller's protect_region attributes, stores 1 or 0 in
// `bootcode_wp` and returns 0; -1 otherwise with `bootcode_wp` untouched.
int get_bootcode_wp_status(int request, int *bootcode_wp);

// The same query with the attribute paths taken under `sysfs_root` ("" is the system's own).
int get_bootcode_wp_status(std::string_view sysfs_root, int request, int *bootcode_wp);

// Sets (`set` != 0) or clears write protection over `count` sectors from `first`: 0, or -1.
int emmc_user_wp_range(const char *device, int set, std::uint32_t first, std::uint32_t count);

// Single MMC commands on an open eMMC descriptor; each returns the ioctl result.
int emmc_fetch_ext_csd(int fd, std::array<std::uint8_t, EXT_CSD_SIZE> &ext_csd);
int emmc_switch_byte(int fd, std::uint8_t index, std::uint8_t value);
int emmc_group_wp(int fd, std::uint32_t sector, int set);
