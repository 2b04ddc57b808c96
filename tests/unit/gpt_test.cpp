/*
 * Tests the lookup that finds a partition by name in a GPT image and returns its byte offset and
 * size. Images come either from sgdisk and sfdisk, run through run_tool(), or from image_with(),
 * which lays out the entry array byte by byte. look_up() calls the function with both outputs
 * preset to UNTOUCHED and captures the console, so a test can check result, outputs and log
 * together. The rules pinned down are that 128 entries from byte 1024 are searched in order, that
 * the first name beginning with the wanted text wins, and that a failed lookup leaves both outputs
 * alone.
 */
#include "ksv_common/gpt.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ksv_common/log.h"
#include "scratch_dir.h"

namespace {

// No case expects this value as an offset or size, so finding it after a call shows that nothing
// was stored.
constexpr std::uint64_t UNTOUCHED = 0x5A5A5A5A5A5A5A5AULL;
// Byte 1024 is block 2 with 512-byte blocks. 128 entries of 128 bytes end at 1024 + 128 * 128 =
// 17408, which is the start of block 34.
constexpr std::size_t ENTRY_ARRAY = 1024;
constexpr std::size_t ENTRY_SIZE = 128;
constexpr std::size_t ENTRY_ARRAY_END = 17408;

// Runs a shell command line, returns its status; its output goes to `output`.
int run_tool(const std::string &cmd, std::string &output)
{
    // The added redirection binds to the last command of the line, so in a pipeline only that
    // tool's stderr is collected.
    FILE *pipe = ::popen((cmd + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char chunk[512];
    std::size_t n;
    // The pipe is drained before pclose, because a tool still writing when the read end closes
    // would be killed by SIGPIPE and look like a failure.
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    // This is a wait status, not a plain exit code: 0 means success, while an exit code of 1 comes
    // back as 256.
    return ::pclose(pipe);
}

struct lookup_result {
    int result;
    std::uint64_t offset;
    std::uint64_t size;
    std::string console;
};

lookup_result look_up(const std::string &device, const char *name)
{
    lookup_result r{-1, UNTOUCHED, UNTOUCHED, ""};
    testing::internal::CaptureStdout();
    r.result = get_part_info_from_GPT_table(device.c_str(), name, &r.offset, &r.size);
    r.console = testing::internal::GetCapturedStdout();
    return r;
}

struct expected_lookup {
    const char *name;
    // If false, offset and size below are ignored and both outputs must still be UNTOUCHED.
    bool found;
    std::uint64_t offset;
    std::uint64_t size;
};

// Partition tables written by the system's partitioning tools.
struct tool_case {
    const char *title;
    const char *image_size;
    const char *tool;  // command line; IMG stands for the image path
    std::vector<expected_lookup> lookups;
};

// Sizes count the last block: 8192 to 16383 is 8192 blocks, 0x400000 bytes. Only the wanted name's
// length is compared, so "factory" also matches "factory_b" if that entry comes first, while
// "factory_" skips the shorter "factory". Array order decides, not disk order: in the second
// prefix case the entry starting at 4096 precedes the one at 2048. Block 16777216 is byte
// 0x200000000, or 8 GiB, which needs more than 32 bits. With -j 64 the array moves to block 64,
// and the lookup, which reads from byte 1024, finds nothing.
const std::vector<tool_case> tool_cases = {
    {"sgdisk_factory_in_third_entry",
     "64M",
     "sgdisk -o -n 1:2048:4095 -c 1:boot -n 2:4096:8191 -c 2:env -n 3:8192:16383 -c 3:factory "
     "-n 4:16384:131038 -c 4:rootfs IMG",
     {{"factory", true, 0x400000, 0x400000},
      {"boot", true, 2048 * 512, 2048 * 512},
      {"rootfs", true, 16384 * 512, (131038 - 16384 + 1) * 512ULL},
      {"FACTORY", false, 0, 0},
      {"data", false, 0, 0}}},
    {"sfdisk_factory_in_third_entry",
     "64M",
     "printf 'label: gpt\\nstart=2048, size=2048, name=boot\\nstart=4096, size=4096, name=env\\n"
     "start=8192, size=8192, name=factory\\n' | sfdisk -q IMG",
     {{"factory", true, 0x400000, 0x400000}, {"env", true, 4096 * 512, 4096 * 512}}},
    {"sgdisk_prefix_match_first_entry_wins",
     "16M",
     "sgdisk -o -n 1:2048:4095 -c 1:factory_b -n 2:4096:8191 -c 2:factory IMG",
     {{"factory", true, 2048 * 512, 2048 * 512}, {"factory_b", true, 2048 * 512, 2048 * 512}}},
    {"sfdisk_prefix_match_in_array_order",
     "16M",
     "printf 'label: gpt\\nstart=4096, size=2048, name=factory\\nstart=2048, size=2048, "
     "name=factory_b\\n' | sfdisk -q IMG",
     {{"factory", true, 4096 * 512, 2048 * 512}, {"factory_", true, 2048 * 512, 2048 * 512}}},
    {"sgdisk_beyond_4_GiB",
     "16G",
     "sgdisk -o -n 1:2048:4095 -c 1:boot -n 2:16777216:16793599 -c 2:factory IMG",
     {{"factory", true, 0x200000000ULL, 16384 * 512}}},
    {"sgdisk_entry_array_placed_elsewhere",
     "16M",
     "sgdisk -o -j 64 -n 1:2048:4095 -c 1:factory IMG",
     {{"factory", false, 0, 0}}},
};

void PrintTo(const tool_case &c, std::ostream *out) { *out << c.title; }

class GptFromTools : public testing::TestWithParam<tool_case> {};

TEST_P(GptFromTools, LooksUpByName)
{
    const tool_case &c = GetParam();
    const scratch_dir dir;
    const std::string image = dir / "emmc.img";
    std::string cmd = c.tool;
    // Each command line must contain IMG, since replace throws when find returns npos.
    cmd.replace(cmd.find("IMG"), 3, image);
    std::string output;
    ASSERT_EQ(run_tool(std::string("truncate -s ") + c.image_size + " " + image, output), 0)
        << output;
    // Without a table the lookups below would prove nothing, so a failing tool ends the test here
    // and shows its output.
    ASSERT_EQ(run_tool(cmd, output), 0) << cmd << "\n" << output;

    for (const auto &want : c.lookups) {
        const lookup_result r = look_up(image, want.name);
        if (want.found) {
            EXPECT_EQ(r.result, 0) << want.name << "\n" << r.console;
            EXPECT_EQ(r.offset, want.offset) << want.name;
            EXPECT_EQ(r.size, want.size) << want.name;
        } else {
            EXPECT_EQ(r.result, -1) << want.name;
            EXPECT_EQ(r.offset, UNTOUCHED) << want.name;
            EXPECT_EQ(r.size, UNTOUCHED) << want.name;
            // An absent name is a normal answer: -1, but no failure record.
            EXPECT_EQ(r.console.find("[FAIL]"), std::string::npos) << r.console;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, GptFromTools, testing::ValuesIn(tool_cases),
                         [](const auto &info) { return std::string(info.param.title); });

TEST(GptFromTools, MovedEntryArrayIsReallyThere)
{
    // The moved table of the case above exists; only its place differs.
    const scratch_dir dir;
    const std::string image = dir / "emmc.img";
    std::string output;
    ASSERT_EQ(run_tool("truncate -s 16M " + image + " && sgdisk -o -j 64 -n 1:2048:4095 -c "
                       "1:factory " + image, output), 0)
        << output;
    const std::string bytes = read_file(image);
    // Seven characters in UTF-16LE take 14 bytes. The length is given explicitly because a plain C
    // string would end at the zero after the f.
    const std::string name("f\0a\0c\0t\0o\0r\0y\0", 14);
    // The name starts 56 bytes into an entry, here at 64 * 512 + 56 = 32824. The same field at the
    // usual place, byte 1080, must be all zeros.
    EXPECT_EQ(bytes.substr(64 * 512 + 56, name.size()), name);
    EXPECT_EQ(bytes.substr(ENTRY_ARRAY + 56, name.size()), std::string(name.size(), '\0'));
}

// Hand-made entry arrays.
struct entry {
    // Counted from 0, so 127 is the last entry that the lookup searches.
    std::size_t index;
    std::string name;  // bytes, each widened to one UTF-16LE unit
    std::uint64_t first_lba;
    // Inclusive: 0x40 to 0x40 is one block, 0x200 bytes.
    std::uint64_t last_lba;
};

void put_le64(std::string &bytes, std::size_t at, std::uint64_t value)
{
    // The lowest byte goes first, so 0x2000 is stored as 00 20 followed by six zeros. The string
    // must already reach at + 8.
    for (int i = 0; i < 8; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// An image of `size` bytes with the given entries in the array at byte 1024.
std::string image_with(std::size_t size, const std::vector<entry> &entries)
{
    std::string bytes(size, '\0');
    for (const auto &e : entries) {
        const std::size_t at = ENTRY_ARRAY + e.index * ENTRY_SIZE;
        // Grows the buffer if needed so that the whole entry can be written, and never shrinks it.
        // The final resize restores the requested size, so that a case can end the device at a
        // chosen byte.
        bytes.resize(std::max(bytes.size(), at + ENTRY_SIZE));
        bytes[at] = 0x0F;  // some non-zero type GUID
        put_le64(bytes, at + 32, e.first_lba);
        put_le64(bytes, at + 40, e.last_lba);
        // Only the low byte of each unit is set; the high byte keeps the zero fill. 36 units
        // occupy bytes 56 to 127, so the 37th character of an overlong name lands in the first
        // byte of the next entry.
        for (std::size_t i = 0; i < e.name.size(); ++i)
            bytes[at + 56 + 2 * i] = e.name[i];
    }
    bytes.resize(size);
    return bytes;
}

struct hand_case {
    const char *title;
    std::size_t image_size;
    std::vector<entry> entries;
    std::string wanted;
    int result;
    // Offset and size are compared only if result is 0; otherwise UNTOUCHED is expected.
    std::uint64_t offset;
    std::uint64_t size;
    const char *fail_message;  // expected LOG_FAIL text, or null for none
};

// 26 letters and 10 digits fill the name field exactly: (128 - 56) / 2 = 36. It must stay above
// hand_cases, whose initializer copies it, because these objects are initialized in order of
// definition.
const std::string NAME_36 = "abcdefghijklmnopqrstuvwxyz0123456789";

// A valid start is block 34 or later, as 34 * 512 = 17408 is where the array ends. The last block
// may be at most 2^55 - 1, whose final byte is 2^64 - 1. Block 2^55 + 0x2000 times 512 would wrap
// to 0x400000, a plausible but wrong offset, so it is refused. Likewise 0x800 to
// 0xE400000000000FFF would wrap to a size of 0x100000. A device that ends early is an error only
// if no match came first: 1280 bytes hold two entries, and the second one matches.
const std::vector<hand_case> hand_cases = {
    {"third_entry", ENTRY_ARRAY_END, {{2, "factory", 0x2000, 0x3FFF}}, "factory", 0, 0x400000,
     0x400000, nullptr},
    {"first_of_two_prefix_matches",
     ENTRY_ARRAY_END,
     {{0, "factory_b", 0x100, 0x1FF}, {1, "factory", 0x2000, 0x3FFF}},
     "factory",
     0,
     0x20000,
     0x20000,
     nullptr},
    {"last_of_128_entries", ENTRY_ARRAY_END, {{127, "factory", 0x40, 0x40}}, "factory", 0,
     0x8000, 0x200, nullptr},
    {"entry_129_not_searched", ENTRY_ARRAY_END + 1024, {{128, "factory", 0x10, 0x10}}, "factory",
     -1, 0, 0, nullptr},
    {"upper_case_does_not_match", ENTRY_ARRAY_END, {{0, "FACTORY", 0x10, 0x1F}}, "factory", -1, 0,
     0, nullptr},
    {"shorter_entry_name_does_not_match", ENTRY_ARRAY_END, {{0, "factor", 0x10, 0x1F}}, "factory",
     -1, 0, 0, nullptr},
    {"name_filling_all_36_units", ENTRY_ARRAY_END, {{5, NAME_36, 0x800, 0xFFF}}, NAME_36,
     0, 0x100000, 0x100000, nullptr},
    {"little_endian_64_bit_lbas",
     ENTRY_ARRAY_END,
     {{0, "factory", 0x0000000123456789ULL, 0x00000001234567A8ULL}},
     "factory",
     0,
     0x0000000123456789ULL * 512,
     0x20 * 512,
     nullptr},
    {"empty_table", ENTRY_ARRAY_END, {}, "factory", -1, 0, 0, nullptr},
    {"empty_name_refused", ENTRY_ARRAY_END, {{0, "", 0x10, 0x1F}}, "", -1, 0, 0,
     "partition name must have 1 to 36 characters [0]"},
    {"name_of_37_characters_refused", ENTRY_ARRAY_END, {{0, NAME_36 + "x", 0x10, 0x1F}},
     NAME_36 + "x", -1, 0, 0, "partition name must have 1 to 36 characters [37]"},
    {"device_ends_inside_the_array", ENTRY_ARRAY + 3 * ENTRY_SIZE + 50,
     {{0, "boot", 0x10, 0x1F}}, "factory", -1, 0, 0, "read gpt entry fail"},
    {"device_ends_before_the_array", 512, {}, "factory", -1, 0, 0, "read gpt entry fail"},
    {"start_right_after_the_entry_array", ENTRY_ARRAY_END, {{0, "factory", 34, 34}}, "factory", 0,
     ENTRY_ARRAY_END, 512, nullptr},
    {"start_inside_the_entry_array", ENTRY_ARRAY_END, {{0, "factory", 33, 0x3FFF}}, "factory", -1,
     0, 0, "partition factory has no valid block range [0x21-0x3fff]"},
    {"start_on_the_gpt_header", ENTRY_ARRAY_END, {{0, "factory", 1, 0x3FFF}}, "factory", -1, 0, 0,
     "partition factory has no valid block range [0x1-0x3fff]"},
    {"start_that_wraps_to_4_MiB", ENTRY_ARRAY_END,
     {{0, "factory", (1ULL << 55) + 0x2000, (1ULL << 55) + 0x3FFF}}, "factory", -1, 0, 0,
     "partition factory has no valid block range [0x80000000002000-0x80000000003fff]"},
    {"match_before_the_device_ends", ENTRY_ARRAY + 2 * ENTRY_SIZE, {{1, "factory", 0x40, 0x7F}},
     "factory", 0, 0x8000, 0x8000, nullptr},
    // Found by fuzzing: these entries gave a wrapped size, or an offset elsewhere on the device.
    {"entry_ending_before_it_starts", ENTRY_ARRAY_END, {{2, "factory", 0x2000, 0x1FFE}},
     "factory", -1, 0, 0, "partition factory has no valid block range [0x2000-0x1ffe]"},
    {"entry_ending_past_64_bit_bytes", ENTRY_ARRAY_END, {{0, "boot", 0x800, 0xE400000000000FFFULL}},
     "boot", -1, 0, 0, "partition boot has no valid block range [0x800-0xe400000000000fff]"},
    {"entry_starting_past_64_bit_bytes", ENTRY_ARRAY_END,
     {{0, "factory", 0x0080000000002000ULL, 0x0080000000003FFFULL}}, "factory", -1, 0, 0,
     "partition factory has no valid block range [0x80000000002000-0x80000000003fff]"},
    {"entry_of_one_block", ENTRY_ARRAY_END, {{0, "factory", 0x2000, 0x2000}}, "factory", 0,
     0x400000, 0x200, nullptr},
    {"entry_up_to_the_last_byte_offset", ENTRY_ARRAY_END,
     {{0, "factory", 0x007FFFFFFFFFFFFEULL, 0x007FFFFFFFFFFFFFULL}}, "factory", 0,
     0x007FFFFFFFFFFFFEULL * 512, 0x400, nullptr},
};

void PrintTo(const hand_case &c, std::ostream *out) { *out << c.title; }

class GptHandMade : public testing::TestWithParam<hand_case> {};

TEST_P(GptHandMade, LooksUpByName)
{
    const hand_case &c = GetParam();
    const scratch_dir dir;
    const std::string image = dir / "emmc.img";
    write_file(image, image_with(c.image_size, c.entries));

    const lookup_result r = look_up(image, c.wanted.c_str());
    EXPECT_EQ(r.result, c.result) << r.console;
    EXPECT_EQ(r.offset, c.result == 0 ? c.offset : UNTOUCHED);
    EXPECT_EQ(r.size, c.result == 0 ? c.size : UNTOUCHED);
    if (c.fail_message) {
        // A refusal must be logged at failure level by the lookup itself, and the text must name
        // the row's particular reason.
        EXPECT_NE(r.console.find("[FAIL][src/ksv_common/gpt.cpp:get_part_info_from_GPT_table():"),
                  std::string::npos)
            << r.console;
        EXPECT_NE(r.console.find(c.fail_message), std::string::npos) << r.console;
    } else {
        EXPECT_EQ(r.console.find("[FAIL]"), std::string::npos) << r.console;
    }
    // The image is only read.
    EXPECT_EQ(read_file(image), image_with(c.image_size, c.entries));
}

INSTANTIATE_TEST_SUITE_P(Tables, GptHandMade, testing::ValuesIn(hand_cases),
                         [](const auto &info) { return std::string(info.param.title); });

TEST(GptLookup, GarbageTableFindsNothing)
{
    const scratch_dir dir;
    const std::string image = dir / "emmc.img";
    std::string garbage(64 * 1024, '\0');
    // The fixed seed makes the garbage the same on each run, so a failure can be repeated.
    std::uint32_t state = 12345;
    for (char &c : garbage) {
        state = state * 1103515245u + 12345u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        c = static_cast<char>(state >> 24);
    }
    write_file(image, garbage);
    const lookup_result r = look_up(image, "factory");
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.offset, UNTOUCHED);
    EXPECT_EQ(r.size, UNTOUCHED);
}

TEST(GptLookup, RecordsOfAFoundPartition)
{
    const scratch_dir dir;
    const std::string image = dir / "emmc.img";
    write_file(image, image_with(ENTRY_ARRAY_END, {{2, "factory", 0x2000, 0x3FFF}}));
    const lookup_result r = look_up(image, "factory");
    ASSERT_EQ(r.result, 0);
    const std::string prefix = "[DEBUG][src/ksv_common/gpt.cpp:get_part_info_from_GPT_table():";
    EXPECT_EQ(r.console.rfind(prefix, 0), 0u) << r.console;
    // Appending the prefix demands that the next record follows directly after the one with the
    // wanted name.
    EXPECT_NE(r.console.find("]factory\n\n" + prefix), std::string::npos) << r.console;
    EXPECT_NE(r.console.find("]offset: 0x400000, size: 0x400000\n\n"), std::string::npos)
        << r.console;
}

TEST(GptLookup, MissingDeviceIsReportedOnTheConsoleOnly)
{
    const scratch_dir dir;
    FILE *log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    log_file = log;
    const lookup_result r = look_up(dir / "no-such-device", "factory");
    // Reset before the stream is closed below, so that later records do not go to a closed file.
    log_file = nullptr;
    // Flushing and rewinding are needed to switch the same stream from writing to reading.
    std::fflush(log);
    std::rewind(log);
    std::string logged(4096, '\0');
    // fread returns the number of bytes present, and the resize drops the unused rest of the 4096.
    logged.resize(std::fread(logged.data(), 1, logged.size(), log));
    std::fclose(log);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.offset, UNTOUCHED);
    EXPECT_EQ(r.size, UNTOUCHED);
    // The text must follow a newline directly, so this message carries no level and function
    // prefix.
    EXPECT_NE(r.console.find("\nopen mtd block fail [No such file or directory]\n"),
              std::string::npos)
        << r.console;
    // Only the record of the wanted name reached the log file.
    EXPECT_NE(logged.find("]factory\n\n"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("open mtd block fail"), std::string::npos) << logged;
}

}  // namespace
