#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ksv_common/command.h"
#include "ksv_factory/factory.h"
#include "factory_fixture.h"

namespace {

factory_header header_named(std::string_view name)
{
    factory_header h{};
    std::copy(name.begin(), name.end(), h.begin());
    return h;
}

TEST(FactoryHeader, FieldsAreLittleEndianAtTheirOffsets)
{
    factory_header h = header_named("tmp/factory/");
    factory_stamp_header(h, 0x01020304, 0xA0B0C0D0);
    const std::uint8_t seq[] = {0x04, 0x03, 0x02, 0x01};
    const std::uint8_t size[] = {0xD0, 0xC0, 0xB0, 0xA0};
    const std::uint8_t marker[] = {'K', 'S', 'V', 0};
    EXPECT_TRUE(std::equal(std::begin(seq), std::end(seq), h.begin() + 500));
    EXPECT_TRUE(std::equal(std::begin(size), std::end(size), h.begin() + 504));
    EXPECT_TRUE(std::equal(std::begin(marker), std::end(marker), h.begin() + 508));
    EXPECT_EQ(factory_get_le32(h, 500), 0x01020304u);
    EXPECT_EQ(factory_get_le32(h, 504), 0xA0B0C0D0u);
}

TEST(FactoryHeader, ChecksumIsTheUstarRule)
{
    factory_header h = header_named("tmp/factory/");
    std::fill(h.begin() + 148, h.begin() + 156, 0xFF);  // whatever the field held before
    factory_stamp_header(h, 8, 10240);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < h.size(); ++i)
        sum += (i >= 148 && i < 156) ? ' ' : h[i];
    char expected[9];
    std::snprintf(expected, sizeof expected, "%06o", sum);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h.data()) + 148, 6), expected);
    EXPECT_EQ(h[154], '\0');
    EXPECT_EQ(h[155], ' ');
    EXPECT_EQ(factory_header_checksum(h), sum);

    // The largest possible sum still has six digits and leaves the NUL and the space.
    factory_header full;
    full.fill(0xFF);
    factory_stamp_header(full, 0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_LE(factory_header_checksum(full), 128776u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(full.data()) + 148, 8),
              format_text("%06o", factory_header_checksum(full)) + '\0' + ' ');
}

struct validity_case {
    const char *what;
    const char *name;
    int trailer_change;  // byte of the trailer changed, -1 for none, -2 for no trailer read
    int header_change;   // byte of the stamped header changed afterwards (both), -1 for none
    bool valid;
    std::uint32_t tarsize = 2048;
};

constexpr validity_case validity_cases[] = {
    {"matching trailer", "tmp/factory/", -1, -1, true},
    {"trailer differs in its first byte", "tmp/factory/", 0, -1, false},
    {"trailer differs in the checksum", "tmp/factory/", 150, -1, false},
    {"trailer differs in the sequence number", "tmp/factory/", 500, -1, false},
    {"trailer differs in its last byte", "tmp/factory/", 511, -1, false},
    {"trailer not readable", "tmp/factory/", -2, -1, false},
    {"wrong checksum does not matter", "tmp/factory/", -1, 149, true},
    {"missing marker does not matter", "tmp/factory/", -1, 508, true},
    {"absolute member name", "/tmp/factory/", -1, -1, false},
    {"name without its slash", "tmp/factory", -1, -1, false},
    {"other directory", "tmp/factorx/", -1, -1, false},
    {"longer name with the prefix", "tmp/factory/mac.txt", -1, -1, true},
    {"zero block", "", -1, -1, false},
    // A header torn over zero bytes: its trailer test reads the header itself.
    {"tarsize 0, the header its own trailer", "tmp/factory/", -1, -1, false, 0},
    {"tarsize 511", "tmp/factory/", -1, -1, false, 511},
    {"tarsize 512, the trailer right after the header", "tmp/factory/", -1, -1, true, 512},
};

TEST(FactoryCopy, Validity)
{
    for (const auto &c : validity_cases) {
        factory_header h = header_named(c.name);
        factory_stamp_header(h, 3, c.tarsize);
        if (c.header_change >= 0)
            h[c.header_change] ^= 0x5A;
        factory_header trailer = h;
        if (c.trailer_change >= 0)
            trailer[c.trailer_change] ^= 0x01;
        EXPECT_EQ(factory_copy_valid(h, c.trailer_change == -2 ? nullptr : &trailer), c.valid)
            << c.what;
    }
}

struct pick_case {
    unsigned pp_ok;
    std::uint32_t seq0;
    std::uint32_t seq1;
    std::uint8_t current_pp;
};

constexpr pick_case pick_cases[] = {
    {0, 0, 0, 255},
    {0, 9, 3, 255},
    {1, 0, 99, 0},
    {2, 99, 0, 1},
    {3, 7, 8, 1},
    {3, 8, 7, 0},
    {3, 5, 5, 0},
    {3, 0xFFFFFFF0, 0, 0},  // exactly the limit: the larger number wins
    {3, 0xFFFFFFF1, 0, 1},  // past it: the wrapped one wins
    {3, 0xFFFFFFFF, 2, 1},
    {3, 0, 0xFFFFFFF0, 1},
    {3, 0, 0xFFFFFFF1, 0},
    {3, 2, 0xFFFFFFFF, 0},
    {3, 0, 0xFFFFFFFF, 0},
    {3, 0xFFFFFFFF, 0xFFFFFFFE, 0},
};

TEST(FactoryCopy, NewestBySequenceWithWrapAround)
{
    for (const auto &c : pick_cases)
        EXPECT_EQ(factory_pick_copy(c.pp_ok, c.seq0, c.seq1), c.current_pp)
            << "pp_ok " << c.pp_ok << " seq " << c.seq0 << " / " << c.seq1;
}

struct blocks_case {
    std::uint32_t start, size, copy, erase_size;
    factory_blocks blocks;
};

constexpr blocks_case blocks_cases[] = {
    {62914560, 4194304, 0, 512, {512, 8192, 122880}},
    {62914560, 4194304, 1, 512, {512, 8192, 131072}},
    {62914560, 4194304, 1, 0, {0, 0, 0}},
    {62914560, 4194304, 1, 4096, {4096, 1024, 16384}},
    {1000, 1000, 0, 512, {512, 1, 1}},                // divisions discard the remainder
    {1000, 1000, 1, 512, {512, 1, 3}},
    {0xFFFFF000, 0x2000, 1, 512, {512, 16, 8}},       // the sum wraps at 2^32
    {0x1000, 0x80000001, 2, 512, {512, 0x400000, 8}}, // so does the product
};

TEST(FactoryCopy, DdBlockNumbers)
{
    for (const auto &c : blocks_cases) {
        const factory_blocks b = factory_copy_blocks(c.start, c.size, c.copy, c.erase_size);
        EXPECT_EQ(b.bs, c.blocks.bs) << c.start << " " << c.size << " " << c.copy;
        EXPECT_EQ(b.count, c.blocks.count) << c.start << " " << c.size << " " << c.copy;
        EXPECT_EQ(b.first, c.blocks.first) << c.start << " " << c.size << " " << c.copy;
    }
}

TEST(FactoryCopy, TransferCommandLines)
{
    const factory_blocks b0 = factory_copy_blocks(62914560, 4194304, 0, 512);
    const factory_blocks b1 = factory_copy_blocks(62914560, 4194304, 1, 512);
    // The load reads the copy that current_pp names, the install always copy 0.
    EXPECT_EQ(factory_extract_command("/dev/mmcblk0", "/tmp/factory_load.tar", b0),
              "cd /;dd if=/dev/mmcblk0 of=/tmp/factory_load.tar bs=512 count=8192 skip=122880");
    EXPECT_EQ(factory_extract_command("/dev/mmcblk0", "/tmp/factory_load.tar", b1),
              "cd /;dd if=/dev/mmcblk0 of=/tmp/factory_load.tar bs=512 count=8192 skip=131072");
    EXPECT_EQ(factory_unpack_command("/tmp/factory_load.tar"),
              "cd /;busybox tar x tmp/factory < /tmp/factory_load.tar");
    // A copy of a 10240-byte archive: the archive, then its trailer and the zero bytes.
    EXPECT_EQ(factory_write_commands("/tmp/factory.tar", "/dev/mmcblk0", b1, 10240),
              (std::array<std::string, 2>{
                  "dd if=/tmp/factory.tar of=/dev/mmcblk0 bs=512 count=20 seek=131072 "
                  "conv=notrunc,fsync  > /dev/null",
                  "dd if=/tmp/factory.tar of=/dev/mmcblk0 bs=512 count=8172 skip=20 seek=131092 "
                  "conv=notrunc,fsync  > /dev/null"}));
    EXPECT_EQ(factory_extract_command("/dev/mmcblk0", "/tmp/install_factory.tar", b0),
              "cd /;dd if=/dev/mmcblk0 of=/tmp/install_factory.tar bs=512 count=8192 skip=122880");
    EXPECT_EQ(factory_extract_command("/dev/mmcblk0", "/tmp/factory_load.tar",
                                      factory_copy_blocks(1, 2, 0, 0)),
              "cd /;dd if=/dev/mmcblk0 of=/tmp/factory_load.tar bs=0 count=0 skip=0");
    // A device path that is not plain stays one word.
    EXPECT_EQ(factory_write_commands("/tmp/factory.tar", "/dev/my disk;reboot", b0, 512)[1],
              "dd if=/tmp/factory.tar of='/dev/my disk;reboot' bs=512 count=8191 skip=1 "
              "seek=122881 conv=notrunc,fsync  > /dev/null");
    EXPECT_EQ(factory_write_commands("/tmp/factory.tar", "/dev/mmcblk0",
                                     factory_copy_blocks(1, 2, 0, 0), 512)[0],
              "dd if=/tmp/factory.tar of=/dev/mmcblk0 bs=0 count=0 seek=0 "
              "conv=notrunc,fsync  > /dev/null");
}

struct area_case {
    std::uint64_t offset, length;
    std::uint32_t erase_size;
    factory_area_fault fault;
};

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

constexpr area_case area_cases[] = {
    {60 * MiB, 8 * MiB, 512, factory_area_fault::none},
    {4 * GiB - 8 * MiB, 8 * MiB, 512, factory_area_fault::none},  // ends exactly at 4 GiB
    {4 * GiB - 8 * MiB, 8 * MiB + 512, 512, factory_area_fault::above_4g},
    {4 * GiB, 8 * MiB, 512, factory_area_fault::above_4g},
    {5 * GiB, 8 * MiB, 512, factory_area_fault::above_4g},
    {60 * MiB, 4 * GiB, 512, factory_area_fault::above_4g},
    {60 * MiB, 8 * MiB + 512, 512, factory_area_fault::half_not_aligned},
    {60 * MiB, 8 * MiB + 1024, 512, factory_area_fault::none},
    {60 * MiB, 8 * MiB + 4096, 4096, factory_area_fault::half_not_aligned},
    {60 * MiB + 512, 8 * MiB, 4096, factory_area_fault::start_not_aligned},
    {60 * MiB + 512, 8 * MiB + 512, 0, factory_area_fault::none},  // reported separately
};

TEST(FactoryArea, GeometryChecks)
{
    for (const auto &c : area_cases)
        EXPECT_EQ(factory_check_area(c.offset, c.length, c.erase_size), c.fault)
            << c.offset << " " << c.length << " " << c.erase_size;
}

TEST_F(FactoryCopyTools, PlainTarReadersListAndExtractACopy)
{
    const std::string archive = read_file(dir / "archive.tar");
    ASSERT_EQ(archive.size() % 512, 0u);
    ASSERT_EQ(archive.compare(0, 12, "tmp/factory/"), 0) << "busybox names the directory first";

    // Copy 1 of an 8 KiB-per-half area starting at block 4 of a device image.
    const std::string copy = copy_image(41);
    write_file(dir / "copy.bin", copy);
    ASSERT_EQ(run("dd if=/dev/zero of=" + q(dir / "disk.img") + " bs=512 count=64 2>/dev/null"),
              0);
    const factory_blocks seek = factory_copy_blocks(2048, 8192 + 4096, 1, 512);
    ASSERT_EQ(run(format_text("dd if=%s of=%s bs=%u count=%u seek=%u conv=notrunc,fsync 2>/dev/null",
                              q(dir / "copy.bin").c_str(), q(dir / "disk.img").c_str(), seek.bs,
                              seek.count, seek.first)),
              0);
    ASSERT_EQ(run(format_text("dd if=%s of=%s bs=%u count=%u skip=%u 2>/dev/null",
                              q(dir / "disk.img").c_str(), q(dir / "half.bin").c_str(), seek.bs,
                              seek.count, seek.first)),
              0);
    EXPECT_EQ(read_file(dir / "half.bin").substr(0, copy.size()), copy);

    const std::string listing = (dir / "listing.txt").string();
    ASSERT_EQ(run("tar -tf " + q(dir / "half.bin") + " > " + shell_word(listing)), 0);
    const std::string names = read_file(listing);
    for (const char *name : {"tmp/factory/\n", "tmp/factory/mac.txt\n",
                             "tmp/factory/calibration/panel.bin\n", "tmp/factory/recovery/\n"})
        EXPECT_NE(names.find(name), std::string::npos) << name << " in\n" << names;

    for (const char *reader : {"gnu", "python", "busybox"}) {
        const auto out = dir / reader;
        std::filesystem::create_directories(out);
        std::string cmd;
        if (std::string(reader) == "gnu")
            cmd = "tar -xf " + q(dir / "half.bin") + " -C " + q(out);
        else if (std::string(reader) == "python")
            cmd = "/usr/bin/python3 -c 'import sys, tarfile; "
                  "tarfile.open(sys.argv[1]).extractall(sys.argv[2])' " +
                  q(dir / "half.bin") + " " + q(out);
        else
            cmd = "cd " + q(out) + " && busybox tar x < " + q(dir / "half.bin");
        ASSERT_EQ(run(cmd), 0) << cmd;
        EXPECT_EQ(read_file(out / "tmp/factory/mac.txt"), "00:11:22:33:44:55\n") << reader;
        EXPECT_EQ(read_file(out / "tmp/factory/edid_checksum.bin"),
                  std::string("\x12\x34\x00\xff", 4))
            << reader;
        EXPECT_EQ(read_file(out / "tmp/factory/calibration/panel.bin"), std::string(3000, '\x7e'))
            << reader;
    }

    // The readers do check the checksum: a copy stamped without it is refused.
    std::string broken = copy;
    broken[150] ^= 1;
    write_file(dir / "broken.bin", broken);
    EXPECT_NE(run("tar -tf " + q(dir / "broken.bin") + " >/dev/null 2>&1"), 0);
    EXPECT_NE(run("/usr/bin/python3 -c 'import sys, tarfile; tarfile.open(sys.argv[1])' " +
                  q(dir / "broken.bin") + " 2>/dev/null"),
              0);
}

}  // namespace
