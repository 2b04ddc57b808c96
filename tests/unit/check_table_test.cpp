// fwinst-check: the partition table as the kernel and the installer's lookup read it.
#include "fwinst_check/gpt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ksv_common/gpt.h"

namespace {

// Stores the low `width` bytes of v, least significant first, as the MBR and GPT fields are laid
// out. Nothing checks the bounds, so at + width must stay within b.
void put_le(std::vector<std::uint8_t> &b, std::size_t at, std::uint64_t v, int width)
{
    for (int i = 0; i < width; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Entry 2, for example, starts at 1024 + 256 = 1280. Only the low byte of each UTF-16 unit is
// written, so names must be ASCII and the high bytes rely on the zero-filled table. Neither CRC is
// refreshed, and a shorter name over a longer one leaves the old tail.
void put_entry(std::vector<std::uint8_t> &table, std::size_t index, const char *name,
               std::uint64_t first, std::uint64_t last)
{
    const std::size_t at = 1024 + 128 * index;
    table[at] = 1;  // a type GUID
    put_le(table, at + 32, first, 8);
    put_le(table, at + 40, last, 8);
    for (std::size_t i = 0; name[i]; ++i)
        table[at + 56 + 2 * i] = static_cast<std::uint8_t>(name[i]);
}

// The first 34 sectors of a disk of `sectors` sectors with a sound GPT.
std::vector<std::uint8_t> make_table(std::uint64_t sectors)
{
    std::vector<std::uint8_t> t(GPT_PRIMARY_BYTES);
    // The one MBR partition record, at 446: type 0xEE, starting at LBA 1, which marks the disk as
    // GPT.
    t[446 + 4] = 0xEE;
    put_le(t, 446 + 8, 1, 4);
    t[510] = 0x55;
    t[511] = 0xAA;
    put_entry(t, 0, "boot", 2048, 8191);
    // Entry 1 stays unused, so a lookup has to step over a gap to reach this one.
    put_entry(t, 2, "factory", 0x2000, 0x3FFF);
    std::memcpy(t.data() + 512, "EFI PART", 8);
    put_le(t, 520, 0x10000, 4);
    put_le(t, 524, 92, 4);
    put_le(t, 536, 1, 8);
    put_le(t, 544, sectors - 1, 8);
    put_le(t, 552, 34, 8);
    // For 65536 sectors this is 65502, which leaves the last 33 sectors for the backup entries and
    // header.
    put_le(t, 560, sectors - 34, 8);
    put_le(t, 584, 2, 8);
    put_le(t, 592, 128, 4);
    put_le(t, 596, 128, 4);
    // The order matters: this CRC lies inside the 92 header bytes, so it comes first. The header
    // CRC follows while its own field is still zero, as the format requires; a header field set
    // after that would break it.
    put_le(t, 600, crc32_ieee(std::span(t).subspan(1024, 128 * 128)), 4);
    put_le(t, 528, crc32_ieee(std::span(t).subspan(512, 92)), 4);
    return t;
}

TEST(CheckTable, Crc32OfTheCheckString)
{
    const std::string text = "123456789";
    EXPECT_EQ(crc32_ieee(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size())),
              0xCBF43926u);
}

TEST(CheckTable, SoundTableHasNoFaults)
{
    const auto t = make_table(65536);
    EXPECT_TRUE(gpt_header_faults(t, 65536).empty());
    const gpt_header h = gpt_read_header(t);
    EXPECT_EQ(gpt_entries_fault(h, std::span(t).subspan(1024)), "");
}

TEST(CheckTable, FaultsTheKernelRefuses)
{
    struct row {
        const char *name;
        std::size_t at;
        std::uint8_t value;
        std::uint64_t disk;
        const char *fault;
    };
    // The 'X' breaks the header CRC as well, yet the signature has to be the first fault listed.
    // On the smaller disk the last LBA is 32767, while the header still names 65535.
    for (const row &r : {row{"header CRC", 528, 0x55, 65536, "header CRC"},
                         row{"signature", 512, 'X', 65536, "signature"},
                         row{"protective MBR", 510, 0, 65536, "protective MBR"},
                         row{"smaller disk", 0, 0, 32768, "reach past the last LBA"}}) {
        auto t = make_table(65536);
        // Offset 0 means the table stays as built and only the disk size differs.
        if (r.at)
            t[r.at] = r.value;
        const auto faults = gpt_header_faults(t, r.disk);
        ASSERT_FALSE(faults.empty()) << r.name;
        EXPECT_NE(faults[0].find(r.fault), std::string::npos) << r.name << ": " << faults[0];
    }
    auto t = make_table(65536);
    // This byte is in the unused tail of entry 0's name, so the header and its CRC stay sound.
    t[1024 + 100] ^= 1;
    EXPECT_NE(gpt_entries_fault(gpt_read_header(t), std::span(t).subspan(1024)).find("entry array CRC"),
              std::string::npos);
}

TEST(CheckTable, InstallerLookupOverTheEntryArray)
{
    auto t = make_table(65536);
    // A view into t, so the later put_entry calls show through it; t must not be resized.
    const auto entries = std::span(t).subspan(GPT_ENTRY_ARRAY_OFFSET);
    gpt_lookup found = gpt_find_partition(entries, "factory");
    ASSERT_EQ(found.status, gpt_lookup_status::found);
    EXPECT_EQ(found.entry, 2u);
    // 0x2000 * 512 = 0x400000. The last LBA is inclusive, so the size is (0x3FFF - 0x2000 + 1) *
    // 512, the same number.
    EXPECT_EQ(found.offset, 0x400000u);
    EXPECT_EQ(found.size, 0x400000u);
    // A name that begins with the wanted one, earlier in the array, wins.
    put_entry(t, 1, "factory_b", 0x5000, 0x5FFF);
    found = gpt_find_partition(entries, "factory");
    EXPECT_EQ(found.entry, 1u);
    EXPECT_EQ(gpt_find_partition(entries, "FACTORY").status, gpt_lookup_status::not_found);
    EXPECT_EQ(gpt_find_partition(entries, "").status, gpt_lookup_status::bad_name);
    // A GPT name field holds 36 UTF-16 units, so 37 characters can't fit.
    EXPECT_EQ(gpt_find_partition(entries, std::string(37, 'x')).status, gpt_lookup_status::bad_name);
    // An entry that ends before it starts names no range.
    put_entry(t, 1, "factory_b", 0x5000, 0x4FFF);
    // The first match decides: the sound entry 2 is not tried after it.
    EXPECT_EQ(gpt_find_partition(entries, "factory").status, gpt_lookup_status::bad_range);
    put_entry(t, 1, "factory_b", 0x5000, 0x5FFF);
    // An array that ends before the entry that would match.
    EXPECT_EQ(gpt_find_partition(entries.first(128 * 2 + 64), "factory_b").status,
              gpt_lookup_status::found);
    // The view holds two whole entries and half of the third, so a search that runs into the cut
    // reports that and not not_found.
    EXPECT_EQ(gpt_find_partition(entries.first(128 * 2 + 64), "rootfs").status,
              gpt_lookup_status::table_ends);
}

}  // namespace
