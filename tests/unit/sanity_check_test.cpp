// Secure-boot image check: where the boot code value lies, how it is read and compared.
#include "main/sanity_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "scratch_dir.h"

namespace {

struct offset_case {
    int chip_type;
    long offset;
};

constexpr offset_case offset_cases[] = {
    {3, 752}, {5, 752}, {6, 752}, {7, 752},  // Cedar, Willow, Spruce, Larch
    {8, 624},                                // Aspen
    {9, -1},  {10, -1}, {0xFFFF, -1},        // Rowan and what is stored as it; no comparison
    {0, 752}, {2, 752},                      // anything up to 7 reads at 752
};

TEST(BootCodeValueOffset, ByChipType)
{
    for (const auto &c : offset_cases)
        EXPECT_EQ(boot_code_value_offset(c.chip_type), c.offset) << c.chip_type;
}

struct compare_case {
    const char *what;
    otp_buffer otp;
    boot_code_value value;
    bool match;
};

const compare_case compare_cases[] = {
    {"equal", {0x12, 0x34, 0x56, 0x78}, {0x12, 0x34, 0x56, 0x78}, true},
    {"both zero", {}, {}, true},
    {"reverse order", {0x78, 0x56, 0x34, 0x12}, {0x12, 0x34, 0x56, 0x78}, false},
    {"last byte differs", {0x12, 0x34, 0x56, 0x79}, {0x12, 0x34, 0x56, 0x78}, false},
    {"first byte differs", {0x13, 0x34, 0x56, 0x78}, {0x12, 0x34, 0x56, 0x78}, false},
    {"bytes past the fourth do not count", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 9, 9, 9, 9}, true},
};

TEST(BootCodeMatchesOtp, FirstFourBytesAsStored)
{
    for (const auto &c : compare_cases)
        EXPECT_EQ(boot_code_matches_otp(c.otp, c.value), c.match) << c.what;
}

class boot_code_file : public testing::Test {
protected:
    // A boot code of `size` bytes in which byte i holds i modulo 251.
    void write_boot_code(std::size_t size)
    {
        std::string bytes;
        for (std::size_t i = 0; i < size; ++i)
            bytes += static_cast<char>(i % 251);
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    }

    scratch_dir dir_;
    std::string path_ = dir_ / "boot_emmc.bind.bin";
};

struct read_case {
    std::size_t file_size;
    long offset;
    boot_code_value value;
};

constexpr std::uint8_t at(long i) { return static_cast<std::uint8_t>(i % 251); }

const read_case read_cases[] = {
    {1024, 752, {at(752), at(753), at(754), at(755)}},
    {1024, 624, {at(624), at(625), at(626), at(627)}},
    {756, 752, {at(752), at(753), at(754), at(755)}},
    {754, 752, {at(752), at(753), 0, 0}},  // the file ends inside the value
    {700, 752, {}},                        // the file ends before the value
    {752, 752, {}},
    {0, 624, {}},
};

TEST_F(boot_code_file, ReadsFourBytesAtTheOffsetMissingOnesStayZero)
{
    for (const auto &c : read_cases) {
        write_boot_code(c.file_size);
        boot_code_value value{};
        EXPECT_EQ(read_boot_code_value(path_.c_str(), c.offset, value), 0) << c.file_size;
        EXPECT_EQ(value, c.value) << c.file_size << " at " << c.offset;
    }
}

TEST_F(boot_code_file, MissingOrUnreadableFileIsAnError)
{
    boot_code_value value{};
    EXPECT_EQ(read_boot_code_value(path_.c_str(), 752, value), -1);
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
    EXPECT_EQ(read_boot_code_value(path_.c_str(), 752, value), -1);
    EXPECT_EQ(value, boot_code_value{});
}

}  // namespace
