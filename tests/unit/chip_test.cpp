#include "ksv_common/chip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "ksv_common/ksvimgdesc.h"
#include "console_capture.h"
#include "scratch_dir.h"

namespace {

struct family_case {
    std::string_view line;
    unsigned id;
};

constexpr family_case family_cases[] = {
    {"X Birch\n", 2},
    {"X Cedar\n", 3},
    {"X Maple\n", 4},
    {"X Willow\n", 5},
    {"X Spruce\n", 6},
    {"X Larch\n", 7},
    {"X Aspen\n", 8},
    {"X Rowan\n", 9},
    {"X Cedarwood\n", 3},         // prefix match
    {"X cedar\n", CHIP_UNKNOWN},  // case matters
    {"X CEDAR\n", CHIP_UNKNOWN},
    {"Cedar X\n", CHIP_UNKNOWN},  // only the second word counts
    {"Cedar\n", CHIP_UNKNOWN},    // one word
    {"Cedar Rowan\n", 9},
    {"X Ced\n", CHIP_UNKNOWN},   // shorter than the codename
    {"  X\tMaple  Rowan\n", 4},  // any blanks between words, a third word ignored
    {"X Rowan", 9},              // no line end
    {"", CHIP_UNKNOWN},
    {"\n", CHIP_UNKNOWN},
    {"X -Rowan\n", CHIP_UNKNOWN},
    {std::string_view("X\0Rowan\n", 8), CHIP_UNKNOWN},  // text ends at a NUL byte
    {"\x7f\x45\x4c\x46 \x01\x02", CHIP_UNKNOWN},
};

TEST(ChipFamily, SecondWordAgainstTheCodenamesInOrder)
{
    for (const auto &c : family_cases)
        EXPECT_EQ(chip_family_from_line(c.line), c.id)
            << testing::PrintToString(std::string(c.line));
}

struct family_file_case {
    std::string content;
    unsigned id;
};

const family_file_case family_file_cases[] = {
    {"board Spruce\n", 6},
    {"SoC family Larch\n", CHIP_UNKNOWN},      // the second word is "family"
    {"ABCDEFGHIJKLM Rowan\n", 9},              // the codename ends at character 19
    {"ABCDEFGHIJKLMN Rowan\n", CHIP_UNKNOWN},  // cut at 19 characters: "Rowa"
    {"ABCDEFGHIJKLMNOPQRSTU Rowan\n", CHIP_UNKNOWN},
    {"X\nY Cedar\n", CHIP_UNKNOWN},  // only the first line is read
    {"", CHIP_UNKNOWN},              // empty: no message
    {std::string("\0\0\0\0 Aspen\n", 11), CHIP_UNKNOWN},
    {"\xff\xfe garbage \x01\n", CHIP_UNKNOWN},
};

TEST(ChipFamily, ReadsTheFirstLineOfTheFamilyFile)
{
    for (const auto &c : family_file_cases) {
        scratch_dir dir;
        const std::string node = dir.put("family", c.content);
        unsigned id = 0;
        const std::string console = console_of([&] { id = get_chip_name(node.c_str()); });
        EXPECT_EQ(id, c.id) << testing::PrintToString(c.content);
        EXPECT_EQ(console, "") << testing::PrintToString(c.content);
    }
}

TEST(ChipFamily, MissingFamilyFileIsReportedAndUnknown)
{
    scratch_dir dir;
    unsigned id = 0;
    const std::string console =
        console_of([&] { id = get_chip_name(dir.at("no/family").c_str()); });
    EXPECT_EQ(id, CHIP_UNKNOWN);
    EXPECT_EQ(console.rfind("[FAIL][src/ksv_common/chip.cpp:get_chip_name():", 0), 0u) << console;
    EXPECT_NE(console.find("]\033[1;31mget_chip_name, open failed, fp(0)\n\033[m\n"),
              std::string::npos)
        << console;
}

struct sectors_case {
    std::uint64_t bytes;
    std::uint32_t count;
    bool clamped;
};

constexpr std::uint64_t TIB = std::uint64_t{1} << 40;

constexpr sectors_case sectors_cases[] = {
    {0, 0, false},
    {511, 0, false},
    {512, 1, false},
    {1 << 20, 2048, false},
    {(std::uint64_t{4} << 30) + 512, 0x800001, false},  // past 4 GiB: no 32-bit wrap
    {2 * TIB - 512, 0xFFFFFFFF, false},
    {2 * TIB, 0xFFFFFFFF, true},
    {2 * TIB + 512, 0xFFFFFFFF, true},
    {~std::uint64_t{0}, 0xFFFFFFFF, true},
};

TEST(EmmcSize, SectorsFromBytesClampAt32Bits)
{
    for (const auto &c : sectors_cases) {
        const emmc_sectors size = emmc_sectors_from_bytes(c.bytes);
        EXPECT_EQ(size.count, c.count) << c.bytes;
        EXPECT_EQ(size.clamped, c.clamped) << c.bytes;
    }
}

constexpr const char *TOO_MANY_SECTORS =
    "]\033[1;31mdevice has more than 2^32 sectors, can't use all of them\033[m\n";

// Regular files answer neither size ioctl: measured by seeking to the end.
TEST(EmmcSize, RegularFileIsMeasuredBySeekingIn64Bits)
{
    for (const auto &c : sectors_cases) {
        if (c.bytes > 4 * TIB)
            continue;
        scratch_dir dir;
        const std::string device = dir.put("mmcblk0", "");
        std::filesystem::resize_file(device, c.bytes);
        pblock_name = device.c_str();
        std::uint32_t count = 0;
        const std::string console = console_of([&] { count = ksv_get_size_emmc(); });
        pblock_name = nullptr;
        EXPECT_EQ(count, c.count) << c.bytes;
        EXPECT_EQ(console.find(TOO_MANY_SECTORS) != std::string::npos, c.clamped)
            << c.bytes << console;
        EXPECT_EQ(std::filesystem::file_size(device), c.bytes);  // nothing written
    }
}

TEST(EmmcSize, UnsetDeviceGivesAllOnesSilently)
{
    pblock_name = nullptr;
    std::uint32_t count = 0;
    const std::string console = console_of([&] { count = ksv_get_size_emmc(); });
    EXPECT_EQ(count, EMMC_SIZE_UNKNOWN);
    EXPECT_EQ(console, "");
}

TEST(EmmcSize, DeviceThatCannotBeOpenedIsReported)
{
    scratch_dir dir;
    const std::string device = dir.at("mmcblk0");
    pblock_name = device.c_str();
    std::uint32_t count = 0;
    const std::string console = console_of([&] { count = ksv_get_size_emmc(); });
    pblock_name = nullptr;
    EXPECT_EQ(count, EMMC_SIZE_UNKNOWN);
    EXPECT_NE(console.find("[FAIL][src/ksv_common/chip.cpp:ksv_get_size_emmc():"),
              std::string::npos);
    EXPECT_NE(console.find("]\033[1;31mopen mmc block " + device + " fail\r\n\033[m\n"),
              std::string::npos)
        << console;
    EXPECT_FALSE(std::filesystem::exists(device));
}

// Only where the host has no eMMC: the measurement then fails and shows in flash_size.
TEST(ParamInit, DefaultsAndAFailedMeasurement)
{
    if (access(EMMC_DEVICE, F_OK) == 0)
        GTEST_SKIP() << EMMC_DEVICE << " exists on this host";
    ksvimgdesc desc{};
    desc.factory_start = 77;
    const std::string console = console_of([&] { ksv_param_init(&desc); });
    EXPECT_STREQ(desc.mtdblock_path, "/dev/mmcblk0");
    EXPECT_STREQ(pblock_name, "/dev/mmcblk0");
    EXPECT_EQ(desc.stop_reboot, 0u);
    EXPECT_EQ(desc.reboot_enable, 1u);
    EXPECT_EQ(desc.reboot_delay, 5);
    EXPECT_EQ(desc.flash_type, 7);
    EXPECT_EQ(desc.erase_size, 512u);
    EXPECT_EQ(desc.flash_size, 0x1FFFFFFFE00u);
    EXPECT_EQ(desc.factory_start, 77u);  // left as it was
    EXPECT_NE(console.find("]pblock_name = /dev/mmcblk0\n\n"), std::string::npos) << console;
    EXPECT_NE(console.find("[DEBUG][src/ksv_common/chip.cpp:ksv_param_init():"), std::string::npos);
    EXPECT_NE(console.find("]pksvimg->flash_size = 0x1fffffffe00\n\n"), std::string::npos)
        << console;
    pblock_name = nullptr;
}

}  // namespace
