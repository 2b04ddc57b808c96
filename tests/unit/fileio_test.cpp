/*
 * Checks three helpers against real files: one reads a block at an offset, one writes a block, one
 * reports a file's size. The tests build files from pattern() in a scratch directory, run the
 * helper inside console_of() and compare the return code, the bytes and the logged text. Two case
 * tables drive the parameterized suites, while single tests cover short reads, failing writes,
 * offsets and sizes past 2 and 4 GiB, and a block device. The expected log strings spell out
 * source path, function name and line endings, so changing those in the helpers breaks these
 * tests.
 */
#include "ksv_common/fileio.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "scratch_dir.h"

namespace {

// Byte i is seed + 7 * i cut to 8 bits. Another seed makes a written block stand out: at offset
// 1024 a file seeded with 'a' holds 97, while a block seeded with 'Z' starts with 90.
std::string pattern(std::size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i * 7);
    return bytes;
}

// Console output of one call; the records are logged at LOG_DEBUG under `func`.
template <typename Call>
std::string console_of(Call call)
{
    // gtest allows only one stdout capture at a time, so the call must not start another one.
    testing::internal::CaptureStdout();
    call();
    return testing::internal::GetCapturedStdout();
}

struct read_case {
    const char *title;
    std::size_t file_size;  // 0 with `missing` set: no file
    bool missing;
    std::uint32_t offset;
    std::uint32_t len;
    int result;
    const char *record;  // expected record text after the prefix, or null
};

// The rows separate a partial read (100 of 512 bytes) from reads that start at or past the end and
// get 0 bytes. 0xFFFFFE00 + 512 is exactly 2^32, so an end computed in 32 bits would be 0 and seem
// to lie inside the file. A zero length succeeds silently, because nothing that was asked for is
// missing.
constexpr read_case read_cases[] = {
    {"whole_block", 4096, false, 1024, 512, 0, nullptr},
    {"short_read_logs_count", 100, false, 0, 512, -1, "]read fd fail(100)\r\n\n"},
    {"offset_at_end_reads_nothing", 4096, false, 4096, 512, -1, "]read fd fail(0)\r\n\n"},
    {"offset_beyond_end", 4096, false, 0xFFFFFE00u, 512, -1, "]read fd fail(0)\r\n\n"},
    {"length_zero", 100, false, 50, 0, 0, nullptr},
    {"missing_path", 0, true, 0, 512, -1, "]Can't open MISSING\r\n\n"},
};

void PrintTo(const read_case &c, std::ostream *out) { *out << c.title; }

class FileToPtr : public testing::TestWithParam<read_case> {};

TEST_P(FileToPtr, ReadsExactlyOrFails)
{
    const read_case &c = GetParam();
    const scratch_dir dir;
    const std::string path = dir / "file";
    const std::string bytes = pattern(c.file_size, 'a');
    if (!c.missing)
        write_file(path, bytes);
    std::string buf(c.len, '\x55');
    int result = 0;
    const std::string console =
        console_of([&] { result = ksv_file_to_ptr(path.c_str(), c.offset, buf.data(), c.len); });
    EXPECT_EQ(result, c.result);
    if (c.result == 0) {
        // substr throws for an offset past the end, so only rows that succeed may get here.
        EXPECT_EQ(buf, bytes.substr(c.offset, c.len));
    }
    if (c.record) {
        std::string record = c.record;
        // The scratch path is unknown when the constexpr table is built, so the row carries a
        // 7-character placeholder that is swapped for the real path.
        if (const auto at = record.find("MISSING"); at != std::string::npos)
            record.replace(at, 7, path);
        // With position 0, rfind can match only at the start, so this demands that the record
        // opens the output.
        EXPECT_EQ(console.rfind("[DEBUG][src/ksv_common/fileio.cpp:ksv_file_to_ptr():", 0), 0u)
            << console;
        EXPECT_NE(console.find(record), std::string::npos) << console;
    } else {
        EXPECT_EQ(console, "");
    }
}

// The title becomes part of the test name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FileToPtr, testing::ValuesIn(read_cases),
                         [](const auto &info) { return std::string(info.param.title); });

TEST(FileToPtr, ShortReadLeavesNoMoreThanTheFileInTheBuffer)
{
    const scratch_dir dir;
    const std::string path = dir / "file";
    write_file(path, pattern(100, 'a'));
    std::string buf(512, '\x55');
    console_of([&] { EXPECT_EQ(ksv_file_to_ptr(path.c_str(), 0, buf.data(), 512), -1); });
    EXPECT_EQ(buf.substr(0, 100), pattern(100, 'a'));
    // The failing call must neither clear nor pad the rest: 512 - 100 = 412 bytes keep their 0x55
    // fill.
    EXPECT_EQ(buf.substr(100), std::string(412, '\x55'));
}

struct write_case {
    const char *title;
    std::size_t file_size;
    bool missing;
    std::uint32_t offset;
    std::uint32_t len;
    int result;
    std::size_t size_after;
};

// A write that ends past the file extends it to offset + len: 4096 + 512 = 4608 and 2048 + 512 =
// 2560. In the latter case bytes 1000 to 2047 were never written and read back as zeros. A missing
// file is an error, and the write must not create it.
constexpr write_case write_cases[] = {
    {"inside_keeps_size", 4096, false, 1024, 512, 0, 4096},
    {"at_end_appends", 4096, false, 4096, 512, 0, 4608},
    {"beyond_end_leaves_a_hole", 1000, false, 2048, 512, 0, 2560},
    {"length_zero", 4096, false, 1024, 0, 0, 4096},
    {"missing_path_creates_nothing", 0, true, 0, 512, -1, 0},
};

void PrintTo(const write_case &c, std::ostream *out) { *out << c.title; }

class PtrToFile : public testing::TestWithParam<write_case> {};

TEST_P(PtrToFile, WritesOnlyTheBlock)
{
    const write_case &c = GetParam();
    const scratch_dir dir;
    const std::string path = dir / "file";
    const std::string before = pattern(c.file_size, 'a');
    if (!c.missing)
        write_file(path, before);
    const std::string block = pattern(c.len, 'Z');
    int result = 0;
    const std::string console =
        console_of([&] { result = ksv_ptr_to_file(path.c_str(), c.offset, block.data(), c.len); });
    EXPECT_EQ(result, c.result);
    if (c.missing) {
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_NE(console.find("[DEBUG][src/ksv_common/fileio.cpp:ksv_ptr_to_file():"),
                  std::string::npos);
        EXPECT_NE(console.find("]Can't open " + path + "\r\n\n"), std::string::npos) << console;
        return;
    }
    std::string expected = before;
    // Growing comes first, since replace throws for an offset beyond the string, such as 2048 in
    // 1000 bytes.
    expected.resize(std::max<std::size_t>(expected.size(), c.offset + c.len), '\0');
    expected.replace(c.offset, c.len, block);
    EXPECT_EQ(read_file(path), expected);
    EXPECT_EQ(std::filesystem::file_size(path), c.size_after);
    // Success is logged too, even as ret = 0 for the zero length row.
    EXPECT_NE(console.find("]ret = " + std::to_string(c.len) + "\n\n"), std::string::npos)
        << console;
}

INSTANTIATE_TEST_SUITE_P(Cases, PtrToFile, testing::ValuesIn(write_cases),
                         [](const auto &info) { return std::string(info.param.title); });

TEST(PtrToFile, FailedWriteLogsTheCount)
{
    // /dev/full takes no bytes: the write itself fails.
    const std::string block(512, 'x');
    int result = 0;
    const std::string console =
        console_of([&] { result = ksv_ptr_to_file("/dev/full", 0, block.data(), 512); });
    EXPECT_EQ(result, -1);
    EXPECT_NE(console.find("]ret = -1\n\n"), std::string::npos) << console;
    EXPECT_NE(console.find("]read fd fail(-1)\r\n\n"), std::string::npos) << console;
}

TEST(GetSizeOfFile, SizeOrZero)
{
    const scratch_dir dir;
    const std::string path = dir / "file";
    write_file(path, pattern(4608, 'a'));
    // 77 is neither 0 nor an expected size, so a call that leaves the output alone is noticed.
    std::uint64_t size = 77;
    EXPECT_EQ(ksv_get_size_of_file(path.c_str(), &size), 0);
    EXPECT_EQ(size, 4608u);

    // A sparse file beyond 4 GiB keeps its full size.
    const std::string big = dir / "big";
    write_file(big, "");
    // This is 5 GiB; cut to 32 bits it would become 0x40000000, which is 1 GiB.
    std::filesystem::resize_file(big, 0x140000000ULL);
    EXPECT_EQ(ksv_get_size_of_file(big.c_str(), &size), 0);
    EXPECT_EQ(size, 0x140000000ULL);

    size = 77;
    const std::string missing = dir / "missing";
    int result = 0;
    const std::string console =
        console_of([&] { result = ksv_get_size_of_file(missing.c_str(), &size); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(console.rfind("[DEBUG][src/ksv_common/fileio.cpp:ksv_get_size_of_file():", 0), 0u)
        << console;
    EXPECT_NE(console.find("]Can't find " + missing + "\r\n\n"), std::string::npos) << console;
}

TEST(FileToPtr, OffsetsAbove2GiBAreNotSigned)
{
    const scratch_dir dir;
    const std::string path = dir / "big";
    write_file(path, "");
    // 0xC0000000 is 3 GiB, which a signed 32-bit offset would turn into minus 1 GiB. The file ends
    // 512 bytes after it, so the block exactly fills the tail and the size must not change.
    std::filesystem::resize_file(path, 0xC0000200ULL);
    const std::string block = pattern(512, 'q');
    std::string back(512, '\0');
    int written = -1;
    int read = -1;
    console_of([&] {
        written = ksv_ptr_to_file(path.c_str(), 0xC0000000u, block.data(), 512);
        read = ksv_file_to_ptr(path.c_str(), 0xC0000000u, back.data(), 512);
    });
    EXPECT_EQ(written, 0);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(back, block);
    EXPECT_EQ(std::filesystem::file_size(path), 0xC0000200ULL);
}

// A loop device over an image file, detached again at the end of the test.
struct loop_device {
    // Stays empty if no device could be attached, so check it before use.
    std::string path;

    explicit loop_device(const std::string &image)
    {
        // With --show losetup prints the chosen device path as one line, which is cut at the
        // newline below.
        FILE *out = ::popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r");
        if (out == nullptr)
            return;
        char line[256] = {};
        if (std::fgets(line, sizeof line, out) != nullptr)
            path = std::string(line).substr(0, std::string(line).find('\n'));
        ::pclose(out);
    }
    // The destructor detaches the device, so a copy would detach it a second time.
    loop_device(const loop_device &) = delete;
    loop_device &operator=(const loop_device &) = delete;
    ~loop_device()
    {
        if (!path.empty())
            std::system(("losetup -d " + path).c_str());
    }
};

// On a block device the blocks stay where they are: nothing grows past its end.
TEST(BlockHelpersOnADevice, ReadWriteInsideFailAtTheEnd)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a loop device needs root";
    const scratch_dir dir;
    const std::string image = dir / "emmc.img";
    write_file(image, pattern(1024 * 1024, 'a'));
    // Declared after dir and therefore destroyed first: the device is detached before the scratch
    // directory object goes.
    const loop_device loop(image);
    if (loop.path.empty())
        GTEST_SKIP() << "no loop device available";

    std::string block(512, '\0');
    int result = -1;
    console_of([&] { result = ksv_file_to_ptr(loop.path.c_str(), 4096, block.data(), 512); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(block, pattern(1024 * 1024, 'a').substr(4096, 512));

    const std::string fresh = pattern(512, 'Z');
    console_of([&] { result = ksv_ptr_to_file(loop.path.c_str(), 8192, fresh.data(), 512); });
    EXPECT_EQ(result, 0);
    console_of([&] { result = ksv_file_to_ptr(loop.path.c_str(), 8192, block.data(), 512); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(block, fresh);

    std::string console = console_of(
        [&] { result = ksv_ptr_to_file(loop.path.c_str(), 1024 * 1024, fresh.data(), 512); });
    EXPECT_EQ(result, -1);
    // Offset 1 MiB is the first byte past the device. The count of the failed write is left open
    // here, whereas the read below must report 0 bytes.
    EXPECT_NE(console.find("]read fd fail("), std::string::npos) << console;
    console = console_of(
        [&] { result = ksv_file_to_ptr(loop.path.c_str(), 1024 * 1024, block.data(), 512); });
    EXPECT_EQ(result, -1);
    EXPECT_NE(console.find("]read fd fail(0)\r\n\n"), std::string::npos) << console;

    // stat gives no size for a device node.
    std::uint64_t size = 77;
    // The result tells this apart from a missing path, which also gives size 0 but returns -1.
    EXPECT_EQ(ksv_get_size_of_file(loop.path.c_str(), &size), 0);
    EXPECT_EQ(size, 0u);
}

}  // namespace
