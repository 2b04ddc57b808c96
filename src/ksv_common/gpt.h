// Partition lookup by name in the eMMC's GUID partition table.
#pragma once

#include <cstdint>

// The device whose partition table is searched.
inline constexpr const char *GPT_DEVICE = "/dev/mmcblk0";

// Byte offset and length of the first partition whose name begins with `name`.
// 0 when found (outputs written), -1 otherwise (outputs untouched).
int get_part_info_from_GPT_table(const char *name, std::uint64_t *offset_out,
                                 std::uint64_t *size_out);

// The same lookup on the partition table of `device`.
int get_part_info_from_GPT_table(const char *device, const char *name, std::uint64_t *offset_out,
                                 std::uint64_t *size_out);
