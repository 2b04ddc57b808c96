// The image's partition table as the board's kernel and the installer's lookup read it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr std::uint64_t SECTOR_SIZE = 512;
// The protective MBR, the GPT header and the entry array the installer searches.
inline constexpr std::uint64_t GPT_PRIMARY_BYTES = 17408;

std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes);

struct gpt_header {
    bool signature = false;
    std::uint32_t header_size = 0;
    std::uint32_t header_crc = 0;
    std::uint64_t my_lba = 0;
    std::uint64_t first_usable = 0;
    std::uint64_t last_usable = 0;
    std::uint64_t entries_lba = 0;
    std::uint32_t entry_count = 0;
    std::uint32_t entry_size = 0;
    std::uint32_t entries_crc = 0;
};

// The header of LBA 1 from the image's first two sectors (1024 bytes).
gpt_header gpt_read_header(std::span<const std::uint8_t> first_sectors);

// What makes the board's kernel refuse the primary table of a disk of `disk_sectors`
// sectors: the protective MBR, the header's fields and CRC. The entry array's CRC is
// checked apart (gpt_entries_fault). Empty when it takes the table.
std::vector<std::string> gpt_header_faults(std::span<const std::uint8_t> first_sectors,
                                           std::uint64_t disk_sectors);
// Bytes of the entry array the header names; 0 when it names none the kernel reads.
std::uint64_t gpt_entries_bytes(const gpt_header &header);
// The entry array's CRC against the header: empty when it matches.
std::string gpt_entries_fault(const gpt_header &header, std::span<const std::uint8_t> entries);
// The byte just past the last block of any partition in `entries` (the entry array from its
// first byte, 128-byte entries; unused ones, of type GUID zero, left out); 0 when none.
std::uint64_t gpt_layout_end(std::span<const std::uint8_t> entries);
