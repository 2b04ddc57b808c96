// Partition lookup by name in the eMMC's GUID partition table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Byte offset and length of the first partition of the eMMC (EMMC_DEVICE) whose name begins
// with `name`.
// 0 when found (outputs written), -1 otherwise (outputs untouched).
int get_part_info_from_GPT_table(const char *name, std::uint64_t *offset_out,
                                 std::uint64_t *size_out);

// The same lookup on the partition table of `device`.
int get_part_info_from_GPT_table(const char *device, const char *name, std::uint64_t *offset_out,
                                 std::uint64_t *size_out);

// The entry array that the lookup searches: 128 entries of 128 bytes from byte 1024 on.
inline constexpr std::uint64_t GPT_ENTRY_ARRAY_OFFSET = 1024;
inline constexpr std::size_t GPT_ENTRY_SIZE = 128;
inline constexpr std::size_t GPT_ENTRY_COUNT = 128;
inline constexpr std::size_t GPT_ENTRY_ARRAY_SIZE = GPT_ENTRY_SIZE * GPT_ENTRY_COUNT;
// Longest name a partition entry holds.
inline constexpr std::size_t GPT_NAME_UNITS = 36;

enum class gpt_lookup_status {
    found,
    not_found,
    table_ends,  // the entry array ends before an entry that could match
    bad_name,    // not 1 to GPT_NAME_UNITS characters
    bad_range,   // the entry found ends before it starts or past 64-bit byte offsets
};
struct gpt_lookup {
    gpt_lookup_status status;
    std::size_t entry;     // index of the entry found
    std::uint64_t offset;  // its first byte (bad_range: its first block)
    std::uint64_t size;    // its length in bytes (bad_range: its last block)
};
// The lookup over the entry array as far as `entries` holds it, from its first byte on (a
// device that ends inside the array gives fewer bytes): the first entry whose name begins
// with `name`.
gpt_lookup gpt_find_partition(std::span<const std::uint8_t> entries, std::string_view name);
