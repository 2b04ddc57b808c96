// fwinst-check: what the block map writes where (unwritten blocks, the bytes from a point on)
// and the tar reader's end of a factory copy.
#include "fwinst_check/written.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fwinst_check/archive.h"
#include "fwinst_check/gpt.h"

namespace {

// A block map of 4096-byte blocks over an image of `image` bytes, with its text.
struct test_map {
    std::string text;
    bmap_info bmap;
};

std::unique_ptr<test_map> map_of(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> ranges,
                                 std::uint64_t image = 1 << 20)
{
    auto map = std::make_unique<test_map>();
    map->text = "<bmap version=\"1.2\"><ImageSize>" + std::to_string(image) +
                "</ImageSize><BlockSize>4096</BlockSize><BlocksCount>" +
                std::to_string((image + 4095) / 4096) +
                "</BlocksCount><MappedBlocksCount>0</MappedBlocksCount><BlockMap>";
    for (const auto &[first, last] : ranges)
        map->text += "<Range>" + std::to_string(first) + "-" + std::to_string(last) + "</Range>";
    map->text += "</BlockMap></bmap>";
    EXPECT_EQ(bmap_parse(bmap_text_source(map->text), map->bmap), "");
    return map;
}

TEST(CheckWritten, UnwrittenBlocksOfASpan)
{
    struct row {
        const char *what;
        std::unique_ptr<test_map> map;
        std::uint64_t start, end;
        std::string gaps;
    };
    const row rows[] = {
        {"wholly written", map_of({{10, 20}}), 10 * 4096, 21 * 4096, ""},
        {"a hole inside", map_of({{10, 12}, {15, 20}}), 10 * 4096, 21 * 4096, "13-14"},
        {"ranges out of order, overlapping", map_of({{15, 20}, {10, 16}}), 10 * 4096, 21 * 4096, ""},
        {"open at both ends", map_of({{12, 13}}), 10 * 4096, 16 * 4096, "10-11, 14-15"},
        {"a span inside one block", map_of({{3, 3}}), 10 * 4096 + 100, 10 * 4096 + 200, "10"},
        {"partial blocks at both ends count", map_of({{11, 11}}), 10 * 4096 + 4095, 12 * 4096 + 1,
         "10, 12"},
        {"nothing written", map_of({}), 0, 3 * 4096, "0-2"},
        {"an empty span", map_of({}), 4096, 4096, ""},
    };
    for (const row &r : rows)
        EXPECT_EQ(block_list(unwritten_blocks(r.map->bmap, 1 << 20, r.start, r.end)), r.gaps)
            << r.what;
    // What lies past the end of the image is not written; nor is what follows a range
    // wholly past it, where bmaptool's copy ends.
    const auto cut = map_of({{10, 20}}, 12 * 4096);
    EXPECT_EQ(block_list(unwritten_blocks(cut->bmap, 12 * 4096, 10 * 4096, 14 * 4096)), "12-13");
    const auto ended = map_of({{2, 2}, {30, 31}, {3, 3}}, 12 * 4096);
    EXPECT_EQ(block_list(unwritten_blocks(ended->bmap, 12 * 4096, 2 * 4096, 4 * 4096)), "3");
    std::vector<block_span> many;
    for (std::uint64_t b = 0; b < 20; b += 2)
        many.push_back({b, b});
    EXPECT_EQ(block_list(many, 3), "0, 2, 4 and 7 more");
}

TEST(CheckWritten, BytesFromTheFirstWriteIntoASpan)
{
    // Blocks 0-1 (a table), 4-5, 8-9 (the span 8-11), 12-13 and the last block, cut at the
    // image's end.
    const std::uint64_t image = 20 * 4096 + 1000;
    const auto map = map_of({{0, 1}, {4, 5}, {8, 9}, {12, 13}, {20, 20}}, image);
    const bmap_info &bmap = map->bmap;
    EXPECT_EQ(bytes_written_from(bmap, image, 8 * 4096, 12 * 4096), 4 * 4096 + 1000u);
    EXPECT_EQ(bytes_written_in(bmap, image, 8 * 4096, 12 * 4096), 2 * 4096u);
    // From the middle of a range: what lies before the span's start is not counted.
    EXPECT_EQ(bytes_written_from(bmap, image, 9 * 4096, 12 * 4096), 3 * 4096 + 1000u);
    EXPECT_EQ(bytes_written_from(bmap, image, 6 * 4096, 8 * 4096), 0u);  // nothing written there
    EXPECT_EQ(bytes_written_in(bmap, image, 20 * 4096, 40 * 4096), 1000u);
    // The block map's order is bmaptool's: a range before the span, written after it, counts.
    const auto unsorted = map_of({{8, 9}, {0, 1}}, image);
    EXPECT_EQ(bytes_written_from(unsorted->bmap, image, 8 * 4096, 12 * 4096), 4 * 4096u);
    // A range that reaches past the image ends with it.
    const auto past = map_of({{8, 99}}, image);
    EXPECT_EQ(bytes_written_from(past->bmap, image, 8 * 4096, 12 * 4096), image - 8 * 4096);
}

TEST(CheckWritten, EndOfTheLayout)
{
    std::vector<std::uint8_t> entries(128 * 4);
    auto put = [&](std::size_t index, std::uint64_t last) {
        entries[128 * index] = 1;  // a type GUID
        for (int i = 0; i < 8; ++i)
            entries[128 * index + 40 + i] = static_cast<std::uint8_t>(last >> (8 * i));
    };
    EXPECT_EQ(gpt_layout_end(entries), 0u);
    put(0, 8191);
    put(2, 28671);
    put(1, 12287);
    EXPECT_EQ(gpt_layout_end(entries), 28672u * 512);
    entries[128 * 2] = 0;  // an unused entry
    EXPECT_EQ(gpt_layout_end(entries), 12288u * 512);
}

TEST(CheckWritten, TarReaderEndsAfterTheEndOfArchiveBlocks)
{
    // One member of 600 bytes: its header, two data blocks, two zero blocks; then other bytes.
    std::vector<char> bytes(512 * 8, 'x');
    std::fill(bytes.begin(), bytes.begin() + 512 * 5, '\0');
    std::snprintf(bytes.data(), 100, "tmp/factory/a");
    std::snprintf(bytes.data() + 100, 8, "0000644");
    std::snprintf(bytes.data() + 124, 12, "%011o", 600);
    bytes[156] = '0';
    std::snprintf(bytes.data() + 257, 8, "ustar");
    bytes[263] = '0';
    bytes[264] = '0';
    unsigned sum = 8 * ' ';
    for (int i = 0; i < 512; ++i)
        sum += (i >= 148 && i < 156) ? 0 : static_cast<unsigned char>(bytes[i]);
    std::snprintf(bytes.data() + 148, 8, "%06o", sum);
    std::string path = std::filesystem::temp_directory_path() / "check-written-XXXXXX";
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    std::vector<std::string> names;
    std::string error;
    std::uint64_t end = 0;
    EXPECT_TRUE(list_tar_region(path.c_str(), 0, bytes.size(), names, error, end)) << error;
    unlink(path.c_str());
    EXPECT_EQ(names, std::vector<std::string>{"tmp/factory/a"});
    EXPECT_EQ(end, 512u * 5);
}

}  // namespace
