/*
 * Checks the primary GPT of an image, from bytes the caller has already read, and words what is
 * wrong with it as text. gpt_header_faults takes the first 1024 bytes, has gpt_read_header pick
 * out the fields and compares them with the disk's size and a recomputed CRC. A caller with a good
 * header asks gpt_entries_bytes how long the entry array is, then passes the array's bytes to
 * gpt_entries_fault for its CRC and to gpt_layout_end for the end of the last partition. No state
 * is kept between calls.
 */
#include "fwinst_check/gpt.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::size_t HEADER_AT = 512;
// The kernel reads entries of exactly this size.
constexpr std::uint32_t KERNEL_ENTRY_SIZE = 128;
// Entry arrays larger than this are no table a board writes.
constexpr std::uint64_t ENTRIES_LIMIT = 1u << 20;

// Built at compile time for the bit-reflected CRC-32. Entry 128, for example, shifts right seven
// times to 1, and the eighth step then gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> crc_table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}();

// Little-endian read from the highest byte down: the bytes 00 02 give 2, then 2 * 256 + 0 = 512.
// The caller must keep at + width inside the span, and width at 8 or less.
std::uint64_t le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;)
        value = (value << 8) | bytes[at + i];
    return value;
}

std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes)
{
    // The register starts as all ones and is inverted at the end, so no input at all gives 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (const std::uint8_t b : bytes)
        c = crc_table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

gpt_header gpt_read_header(std::span<const std::uint8_t> first_sectors)
{
    gpt_header h;
    // Short input yields the default header, whose signature is false.
    if (first_sectors.size() < HEADER_AT + SECTOR_SIZE)
        return h;
    const auto s = first_sectors.subspan(HEADER_AT, SECTOR_SIZE);
    // The fields below are filled in even when the signature does not match, so callers must test
    // it before using them.
    h.signature = std::memcmp(s.data(), "EFI PART", 8) == 0;
    h.header_size = static_cast<std::uint32_t>(le(s, 12, 4));
    h.header_crc = static_cast<std::uint32_t>(le(s, 16, 4));
    h.my_lba = le(s, 24, 8);
    h.first_usable = le(s, 40, 8);
    h.last_usable = le(s, 48, 8);
    h.entries_lba = le(s, 72, 8);
    h.entry_count = static_cast<std::uint32_t>(le(s, 80, 4));
    h.entry_size = static_cast<std::uint32_t>(le(s, 84, 4));
    h.entries_crc = static_cast<std::uint32_t>(le(s, 88, 4));
    return h;
}

std::vector<std::string> gpt_header_faults(std::span<const std::uint8_t> first_sectors,
                                           std::uint64_t disk_sectors)
{
    std::vector<std::string> faults;
    if (first_sectors.size() < HEADER_AT + SECTOR_SIZE) {
        faults.push_back("the image ends before the GPT header");
        return faults;
    }
    // Protective MBR: the boot signature and a record of type 0xEE starting at LBA 1.
    bool protective = first_sectors[510] == 0x55 && first_sectors[511] == 0xAA;
    bool ee_record = false;
    for (std::size_t record = 0; record < 4; ++record) {
        // Four records of 16 bytes from 446 end at 510, right before the signature. The type is
        // byte 4 of a record and its first LBA is bytes 8 to 11.
        const std::size_t at = 446 + 16 * record;
        if (first_sectors[at + 4] == 0xEE && le(first_sectors, at + 8, 4) == 1)
            ee_record = true;
    }
    if (!protective || !ee_record)
        faults.push_back("no protective MBR (a record of type 0xEE from LBA 1, signature 55 AA)");

    const gpt_header h = gpt_read_header(first_sectors);
    // Without the signature the other fields are arbitrary bytes, so no further check would mean
    // anything.
    if (!h.signature) {
        faults.push_back("no GPT header signature \"EFI PART\" at LBA 1");
        return faults;
    }
    // This must come before the CRC: the size sets how much of the 512-byte copy is summed, and
    // the last field read, the entry array's CRC, ends at byte 92.
    if (h.header_size < 92 || h.header_size > SECTOR_SIZE) {
        faults.push_back("header size " + std::to_string(h.header_size) + " (92 to 512)");
        return faults;
    }
    std::array<std::uint8_t, SECTOR_SIZE> header{};
    std::memcpy(header.data(), first_sectors.data() + HEADER_AT, SECTOR_SIZE);
    // The header's CRC is defined with its own field taken as zero, hence the copy.
    std::memset(header.data() + 16, 0, 4);
    const std::uint32_t crc = crc32_ieee(std::span(header.data(), h.header_size));
    if (crc != h.header_crc)
        faults.push_back("header CRC " + hex(h.header_crc) + ", computed " + hex(crc));
    if (h.my_lba != 1)
        faults.push_back("the header names LBA " + std::to_string(h.my_lba) + " as its own");
    // A disk of 0 sectors gives 0 here instead of wrapping round to the largest value.
    const std::uint64_t last_lba = disk_sectors ? disk_sectors - 1 : 0;
    if (h.first_usable > last_lba || h.last_usable > last_lba)
        faults.push_back("usable LBAs " + std::to_string(h.first_usable) + "-" +
                         std::to_string(h.last_usable) + " reach past the last LBA " +
                         std::to_string(last_lba));
    if (h.last_usable < h.first_usable)
        faults.push_back("last usable LBA below the first");
    // gpt_entries_bytes returns 0 for a wrong entry size too, so the size is tested first and the
    // count is named only when the size is right.
    if (h.entry_size != KERNEL_ENTRY_SIZE)
        faults.push_back("entry size " + std::to_string(h.entry_size) + " (the kernel reads 128)");
    else if (gpt_entries_bytes(h) == 0)
        faults.push_back("an entry array of " + std::to_string(h.entry_count) + " entries");
    return faults;
}

std::uint64_t gpt_entries_bytes(const gpt_header &header)
{
    // Widened before multiplying, so two 32-bit factors cannot overflow. 128 entries of 128 bytes
    // make 16384; the limit allows 8192 entries.
    const std::uint64_t bytes = std::uint64_t{header.entry_count} * header.entry_size;
    return header.entry_size == KERNEL_ENTRY_SIZE && bytes > 0 && bytes <= ENTRIES_LIMIT ? bytes : 0;
}

std::string gpt_entries_fault(const gpt_header &header, std::span<const std::uint8_t> entries)
{
    // Must precede first(), which requires the span to hold that many bytes.
    if (entries.size() < gpt_entries_bytes(header))
        return "the entry array at LBA " + std::to_string(header.entries_lba) +
               " ends with the image";
    const std::uint32_t crc = crc32_ieee(entries.first(gpt_entries_bytes(header)));
    if (crc != header.entries_crc)
        return "entry array CRC " + hex(header.entries_crc) + ", computed " + hex(crc);
    return {};
}

std::uint64_t gpt_layout_end(std::span<const std::uint8_t> entries)
{
    constexpr std::size_t type_guid = 16;
    constexpr std::size_t last_lba = 40;
    constexpr std::uint64_t lba_limit = std::uint64_t{1} << 55;  // byte offsets stay in 64 bits
    std::uint64_t end = 0;
    // A trailing piece shorter than one entry is ignored.
    for (std::size_t at = 0; at + KERNEL_ENTRY_SIZE <= entries.size(); at += KERNEL_ENTRY_SIZE) {
        const auto entry = entries.subspan(at, KERNEL_ENTRY_SIZE);
        if (std::all_of(entry.begin(), entry.begin() + type_guid, [](std::uint8_t b) { return b == 0; }))
            continue;
        // The stored last LBA is inclusive, hence the + 1 below: 2047 gives 2048 * 512 = 1048576.
        // Entries need not be in disk order, so the largest end is kept.
        const std::uint64_t last = le(entry, last_lba, 8);
        if (last < lba_limit)
            end = std::max(end, (last + 1) * SECTOR_SIZE);
    }
    return end;
}
