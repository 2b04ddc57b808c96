// fwinst-check: the block map read as bmaptool reads it.
#include "fwinst_check/bmap.h"
#include "fwinst_check/bmap_copy.h"
#include "fwinst_check/bmap_number.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwinst_check/digest.h"

namespace {

// The defaults agree with each other: 16384 bytes are 4 blocks of 4096, and ranges 0-1 and 3 map 3
// of them. Numbers are kept as text so that a test can put in something that is no number.
struct bmap_text {
    std::string version = "2.0";
    std::string image_size = "16384";
    std::string block_size = "4096";
    std::string blocks = "4";
    std::string mapped = "3";
    std::string checksum_type = "<ChecksumType> sha256 </ChecksumType>";
    std::string ranges = "<Range chksum=\"ab\"> 0-1 </Range><Range> 3 </Range>";
};

// A block map whose own checksum is right, as bmaptool create writes one.
std::string make_bmap(const bmap_text &b)
{
    const bool sha1 = b.version == "1.3";
    const std::string element = sha1 ? "BmapFileSHA1" : "BmapFileChecksum";
    // The file's checksum is taken with zeros in its own place, 40 digits for SHA-1 and 64 for
    // SHA-256. The sum then replaces them at equal length, so zeroing the field again gives the
    // text that was hashed.
    const std::string zeros(sha1 ? 40 : 64, '0');
    std::string text = "<?xml version=\"1.0\" ?>\n<bmap version=\"" + b.version + "\">\n" +
                       "<ImageSize> " + b.image_size + " </ImageSize>\n<BlockSize> " +
                       b.block_size + " </BlockSize>\n<BlocksCount> " + b.blocks +
                       " </BlocksCount>\n<MappedBlocksCount> " + b.mapped +
                       " </MappedBlocksCount>\n" + (sha1 ? "" : b.checksum_type) + "\n<" +
                       element + "> " + zeros + " </" + element + ">\n<BlockMap>" + b.ranges +
                       "</BlockMap>\n</bmap>\n";
    const std::string sum = digest_of(sha1 ? "sha1" : "sha256", text);
    // The first run of that many zeros is the placeholder, as the fields before it are short.
    text.replace(text.find(zeros), zeros.size(), sum);
    return text;
}

// The ranges as the copy of an image of `image` bytes reads them.
std::vector<bmap_write> writes(const bmap_info &info, std::uint64_t image, bmap_copy_result *result = nullptr)
{
    std::vector<bmap_write> out;
    const bmap_copy_result copy = bmap_copy(info, image, [&](const bmap_write &w) {
        out.push_back(w);
        out.back().checksum = {};  // points into the reader
        return true;
    });
    // Lets a caller see the fault and the counts besides the ranges that were handed out.
    if (result)
        *result = copy;
    return out;
}

// `text` outlives `info`, which reads it again.
std::string parse(const std::string &text, bmap_info &info)
{
    return bmap_parse(bmap_text_source(text), info);
}

TEST(CheckBmap, ReadsAVersion2Map)
{
    bmap_info info;
    const std::string text = make_bmap({});
    ASSERT_EQ(parse(text, info), "");
    EXPECT_EQ(info.major, 2);
    EXPECT_EQ(info.checksum_type, "sha256");
    EXPECT_EQ(info.block_size, 4096u);
    EXPECT_EQ(info.range_count, 2u);
    std::vector<std::string> checksums;
    bmap_copy_result copy;
    // Collected in a copy of its own, as strings made inside the callback, because writes() drops
    // the checksums.
    bmap_copy(info, 16384, [&](const bmap_write &w) {
        checksums.emplace_back(w.checksum);
        return true;
    });
    const auto ranges = writes(info, 16384, &copy);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(checksums, (std::vector<std::string>{"ab", ""}));
    EXPECT_EQ(ranges[1].first, 3u);
    EXPECT_EQ(ranges[1].last, 3u);
    // Block 3 starts at byte 12288.
    EXPECT_EQ(ranges[1].offset, 3 * 4096u);
    EXPECT_EQ(copy.blocks_written, 3u);
    // Ranges are numbered from 1 here, so 0 says that no read came back empty.
    EXPECT_EQ(copy.end_range, 0u);
    EXPECT_EQ(bmap_file_checksum_fault(info), "");
}

TEST(CheckBmap, ChecksumsByFormatVersion)
{
    struct row {
        const char *version;
        const char *type;
        const char *attribute;
    };
    // Versions 1.2 and 1.5 give no checksum type or attribute, and the check of the file's own
    // checksum then has no fault to report.
    for (const row &r : {row{"1.3", "sha1", "sha1"}, row{"1.4", "sha256", "chksum"},
                         row{"2.0", "sha256", "chksum"}, row{"1.2", "", ""}, row{"1.5", "", ""}}) {
        bmap_text b;
        b.version = r.version;
        bmap_info info;
        const std::string text = make_bmap(b);
        ASSERT_EQ(parse(text, info), "") << r.version;
        EXPECT_EQ(info.checksum_type, r.type) << r.version;
        EXPECT_EQ(info.checksum_attribute, r.attribute) << r.version;
        EXPECT_EQ(bmap_file_checksum_fault(info), "") << r.version;
    }
}

TEST(CheckBmap, RefusesWhatBmaptoolRefuses)
{
    struct row {
        const char *name;
        bmap_text b;
        const char *fault;
    };
    // Changes the consistent defaults just where a row asks for it, so the fault found belongs to
    // that change.
    auto with = [](auto change) {
        bmap_text b;
        change(b);
        return b;
    };
    // The row without blocks also sets the image size to 0. With the default size the count would
    // be refused as a mismatch before its being 0 mattered. The size that is too large is 2^63,
    // one more than a signed 64-bit offset can hold.
    const row rows[] = {
        {"version 3", with([](bmap_text &b) { b.version = "3.0"; }), "versions up to 2"},
        {"version without a dot", with([](bmap_text &b) { b.version = "2"; }), "MAJOR.MINOR"},
        {"blocks against size", with([](bmap_text &b) { b.blocks = "5"; }), "does not match"},
        {"no blocks", with([](bmap_text &b) { b.blocks = "0"; b.image_size = "0"; }), "is 0"},
        {"block size 0", with([](bmap_text &b) { b.block_size = "0"; }), "BlockSize is 0"},
        {"size not a number", with([](bmap_text &b) { b.image_size = "16k"; }), "not a number"},
        {"no checksum type", with([](bmap_text &b) { b.checksum_type = ""; }), "no ChecksumType"},
        {"unknown checksum", with([](bmap_text &b) {
             b.checksum_type = "<ChecksumType>crc99</ChecksumType>";
         }), "unknown"},
        {"size too large", with([](bmap_text &b) { b.image_size = "9223372036854775808"; }),
         "larger than any image"},
        {"negative mapped count", with([](bmap_text &b) { b.mapped = "-1"; }), "negative"},
    };
    for (const row &r : rows) {
        bmap_info info;
        EXPECT_NE(parse(make_bmap(r.b), info).find(r.fault), std::string::npos) << r.name;
    }
    bmap_info info;
    EXPECT_NE(parse("not <xml", info).find("not well-formed"), std::string::npos);
    EXPECT_NE(parse("", info).find("not well-formed"), std::string::npos);
}

// bmaptool reads each range's text while it copies: a bad one stops it there, after the
// ranges before it were written.
TEST(CheckBmap, RangesBmaptoolStopsAt)
{
    struct row {
        const char *ranges;
        const char *fault;
        // Ranges handed out before the fault.
        std::size_t written;
    };
    // The text after the first dash is read as a number of its own, so 2--1 runs from 2 to -1 and
    // fails as first > last. Block 2251799813685248 is 2^51; times 4096 that is 2^63, just past
    // the largest signed 64-bit offset.
    for (const row &r : {row{"<Range> 0 </Range><Range> 3-1 </Range>", "first > last", 1},
                         row{"<Range> -1 </Range>", "not FIRST-LAST", 0},
                         row{"<Range/>", "has no blocks", 0},
                         row{"<Range><x/>1</Range>", "has no blocks", 0},
                         row{"<Range> </Range>", "not FIRST-LAST", 0},
                         row{"<Range> 1 - 2 - 3 </Range>", "not FIRST-LAST", 0},
                         row{"<Range> 2--1 </Range>", "first > last", 0},
                         row{"<Range> 5--0 </Range>", "first > last", 0},
                         row{"<Range> 99999999999999999999 </Range>", "past any offset", 0},
                         row{"<Range> 2251799813685248 </Range>", "past any offset", 0}}) {
        bmap_text b;
        b.ranges = r.ranges;
        const std::string text = make_bmap(b);
        bmap_info info;
        // Parsing accepts these maps; the fault appears only when the copy gets to the range.
        ASSERT_EQ(parse(text, info), "") << r.ranges;
        bmap_copy_result copy;
        EXPECT_EQ(writes(info, 16384, &copy).size(), r.written) << r.ranges;
        EXPECT_NE(copy.fault.find(r.fault), std::string::npos) << r.ranges << ": " << copy.fault;
    }
}

// What bmaptool reads where the image ends: a read that returns nothing ends the copy; a
// range cut short inside its last batch is hashed over what was read.
TEST(CheckBmap, CopyStopsAtTheEndOfTheImage)
{
    struct row {
        const char *name;
        const char *ranges;
        std::uint64_t image;
        // A block that the image holds only in part counts as a whole one.
        std::uint64_t blocks;      // written, as counted against MappedBlocksCount
        std::size_t end_range;     // the range whose read returned nothing
        // Ranges cut short by the end of the image inside their last batch. They are not counted
        // as an empty read, and the copy goes on with the next range.
        std::size_t clipped;
        // False where the range has no checksum or an empty one, and also where the copy ended
        // inside it, since the hash of the whole range was then never finished.
        std::vector<bool> compared;  // per range written: its checksum compared
    };
    const std::string sum = " chksum=\"ab\"";
    // 399 blocks, enough for more than one batch. The string must outlive the rows, which keep a
    // pointer to its characters.
    const std::string long_range = "<Range" + sum + "> 2-400 </Range>";
    // Some rows traced: 12289 bytes leave one byte in block 3, which counts as one block. Range
    // 2-9 gets blocks 2 and 3 from a four-block image, is clipped, and range 1 brings the count to
    // 3. Range 2-400 on the same image writes 2 blocks, then its next batch reads nothing and the
    // copy ends in range 1. A range after the end is not even parsed, so the text zz raises no
    // fault.
    const row rows[] = {
        {"inside", "<Range chksum=\"ab\"> 0-1 </Range><Range> 3 </Range>", 16384, 3, 0, 0, {true, false}},
        {"last block partial", "<Range chksum=\"ab\"> 3 </Range>", 12289, 1, 0, 0, {true}},
        {"runs past the end, last batch", "<Range chksum=\"ab\"> 2-9 </Range><Range> 1 </Range>", 16384, 3, 0, 1, {true, false}},
        {"wholly past the end", "<Range> 0 </Range><Range> 9 </Range><Range> 1 </Range>", 16384, 1, 2, 0, {false}},
        {"past the end, then garbage", "<Range> 0 </Range><Range> 9 </Range><Range> zz </Range>", 16384, 1, 2, 0, {false}},
        {"runs past the end over batches", long_range.c_str(), 16384, 2, 1, 0, {false}},
        {"long range inside", long_range.c_str(), 401 * 4096, 399, 0, 0, {true}},
        {"empty image", "<Range> 0 </Range>", 0, 0, 1, 0, {}},
        {"last saturated", "<Range> 1-99999999999999999999999 </Range>", 16384, 3, 1, 0, {false}},
        {"empty checksum", "<Range chksum=\"\"> 0 </Range>", 16384, 1, 0, 0, {false}},
    };
    for (const row &r : rows) {
        bmap_text b;
        b.ranges = r.ranges;
        const std::string text = make_bmap(b);
        bmap_info info;
        ASSERT_EQ(parse(text, info), "") << r.name;
        std::vector<bool> compared;
        const bmap_copy_result copy = bmap_copy(info, r.image, [&](const bmap_write &w) {
            compared.push_back(!w.checksum.empty());
            // A span handed out never reaches past the image, even for a clipped range.
            EXPECT_LE(w.offset + w.bytes, r.image) << r.name;
            return true;
        });
        EXPECT_EQ(copy.fault, "") << r.name;
        EXPECT_EQ(copy.blocks_written, r.blocks) << r.name;
        EXPECT_EQ(copy.end_range, r.end_range) << r.name;
        EXPECT_EQ(copy.clipped, r.clipped) << r.name;
        EXPECT_EQ(compared, r.compared) << r.name;
    }
}

// A compressed image is read forward only: a range that starts before the end of the read
// before it stops bmaptool.
TEST(CheckBmap, CompressedImagesSeekOnlyForward)
{
    struct row {
        const char *ranges;
        bool stops;
    };
    // Range 0-1 ends where block 2 starts, so going on there is no step back; after 0-2, block 2
    // has already been read and the copy stops.
    for (const row &r : {row{"<Range> 0-1 </Range><Range> 3 </Range>", false},
                         row{"<Range> 0-1 </Range><Range> 2 </Range>", false},
                         row{"<Range> 3 </Range><Range> 0-1 </Range>", true},
                         row{"<Range> 0-2 </Range><Range> 2 </Range>", true}}) {
        bmap_text b;
        b.ranges = r.ranges;
        const std::string text = make_bmap(b);
        bmap_info info;
        ASSERT_EQ(parse(text, info), "") << r.ranges;
        // The same map has no fault on an image that can seek both ways, so order matters only for
        // the forward reader.
        EXPECT_EQ(bmap_copy(info, 16384, [](const bmap_write &) { return true; }).fault, "")
            << r.ranges;
        // The last argument selects reading forward only.
        const bmap_copy_result forward =
            bmap_copy(info, 16384, [](const bmap_write &) { return true; }, true);
        EXPECT_EQ(forward.fault.find("seeks only forward") != std::string::npos, r.stops)
            << r.ranges << ": " << forward.fault;
    }
}

// Its seek reads forward: a first block past any offset a file seeks to reads to the end of
// the image, and the copy ends there.
TEST(CheckBmap, CompressedImagesSeekPastTheEndByReading)
{
    // The first is the smallest block whose offset no longer fits a signed 64-bit number at 4096
    // bytes a block; the second does not even fit 64 bits as a block number.
    for (const char *far : {"2251799813685248", "99999999999999999999"}) {
        bmap_text b;
        b.ranges = std::string("<Range> 0 </Range><Range> ") + far + " </Range>";
        b.mapped = "1";
        const std::string text = make_bmap(b);
        bmap_info info;
        ASSERT_EQ(parse(text, info), "") << far;
        EXPECT_NE(bmap_copy(info, 16384, [](const bmap_write &) { return true; }).fault.find("past any offset"),
                  std::string::npos) << far;
        const bmap_copy_result forward =
            bmap_copy(info, 16384, [](const bmap_write &) { return true; }, true);
        EXPECT_EQ(forward.fault, "") << far;
        // The second range's read returns nothing, which ends the copy without a fault; the one
        // block of the first range stays counted.
        EXPECT_EQ(forward.end_range, 2u) << far;
        EXPECT_EQ(forward.blocks_written, 1u) << far;
    }
}

// A negative BlockSize: the block count is Python's floor division by it, and the copy reads
// no block (a seek below the start or a batch of negative blocks fails; an empty image ends).
TEST(CheckBmap, NegativeBlockSize)
{
    struct row {
        const char *image_size;
        const char *blocks;  // (ImageSize + BlockSize - 1) // BlockSize
        bool parses;
    };
    // Floor division rounds down, not toward zero: 16384 gives 12287 // -4096 = -3 and 16386 gives
    // 12289 // -4096 = -4, where C++ division would give -2 and -3. An image size of 4096 gives -1
    // // -4096 = 0, and a count of 0 is refused even though it matches.
    for (const row &r : {row{"16384", "-3", true}, row{"16385", "-3", true}, row{"16386", "-4", true},
                         row{"0", "1", true}, row{"4096", "0", false}, row{"16384", "3", false},
                         row{"16384", "-4", false}}) {
        bmap_text b;
        b.block_size = "-4096";
        b.image_size = r.image_size;
        b.blocks = r.blocks;
        bmap_info info;
        const std::string text = make_bmap(b);
        EXPECT_EQ(parse(text, info).empty(), r.parses) << r.image_size << " " << r.blocks;
    }
    struct copy_row {
        const char *ranges;
        std::uint64_t image;
        const char *fault;  // empty: the copy ends at the first range, nothing read
    };
    // Block 1 would lie at byte -4096, so the seek fails. Block 0 can be sought, but its batch has
    // a negative length: that fails on an image with data and ends the copy on an empty one. The
    // reversed range fails before any seek.
    for (const copy_row &r : {copy_row{"<Range> 1 </Range>", 0, "seeks"},
                              copy_row{"<Range> 0 </Range>", 16384, "its own check"},
                              copy_row{"<Range> 0-3 </Range><Range> 9 </Range>", 0, ""},
                              copy_row{"<Range> 2-1 </Range>", 0, "first > last"}}) {
        bmap_text b;
        // With this block size, an image size of 0 goes with a count of 1, so the map parses and
        // the copy is reached.
        b.block_size = "-4096";
        b.image_size = "0";
        b.blocks = "1";
        b.ranges = r.ranges;
        const std::string text = make_bmap(b);
        bmap_info info;
        ASSERT_EQ(parse(text, info), "") << r.ranges;
        bmap_copy_result copy;
        EXPECT_TRUE(writes(info, r.image, &copy).empty()) << r.ranges;
        EXPECT_EQ(copy.blocks_written, 0u) << r.ranges;
        if (*r.fault == '\0')
            EXPECT_EQ(copy.end_range, 1u) << r.ranges << ": " << copy.fault;
        else
            EXPECT_NE(copy.fault.find(r.fault), std::string::npos) << r.ranges << ": " << copy.fault;
    }
}

// Blocks larger than bmaptool's batch make batches of no blocks: the first read gets nothing.
TEST(CheckBmap, BlocksLargerThanABatchReadNothing)
{
    // Two blocks of 2 MiB. Range 0 lies inside the image, yet its read gets nothing, so the copy
    // ends in range 1 as it would at the end of the image.
    bmap_text b;
    b.block_size = "2097152";
    b.image_size = "4194304";
    b.blocks = "2";
    b.ranges = "<Range> 0 </Range>";
    const std::string text = make_bmap(b);
    bmap_info info;
    ASSERT_EQ(parse(text, info), "");
    bmap_copy_result copy;
    EXPECT_TRUE(writes(info, 4194304, &copy).empty());
    EXPECT_EQ(copy.end_range, 1u);
}

// expat holds a comment or a start tag whole: past its memory the check reads no further.
TEST(CheckBmap, MarkupLongerThanTheParserHolds)
{
    struct row {
        const char *name;
        std::string insert;
        bool reads;
    };
    const std::string big(5u << 20, 'x');
    // Long text passes where an equally long comment or attribute does not, as expat can hand text
    // over in pieces. The last row inserts nothing but blanks, which read as text; elements that
    // are really nested come after the loop.
    for (const row &r : {row{"long comment", "<!--" + big + "-->", false},
                         row{"long attribute", "<Note a=\"" + big + "\"/>", false},
                         row{"long text", "<Note>" + big + "</Note>", true},
                         row{"deep nesting", std::string(BMAP_MAX_DEPTH * 3, ' '), true}}) {
        std::string text = make_bmap({});
        // The insertion makes the file's own checksum wrong, which does not matter here because
        // parsing does not compare it.
        text.insert(text.find("</bmap>"), r.insert);
        bmap_info info;
        const std::string fault = parse(text, info);
        EXPECT_EQ(fault.empty(), r.reads) << r.name << ": " << fault;
        if (!r.reads) {
            EXPECT_NE(fault.find("longer than the check reads"), std::string::npos) << r.name;
        }
    }
    std::string deep = make_bmap({});
    std::string nesting;
    // The bound is inclusive, so this opens one element more than BMAP_MAX_DEPTH, besides the bmap
    // element around them.
    for (std::size_t i = 0; i <= BMAP_MAX_DEPTH; ++i)
        nesting += "<a>";
    for (std::size_t i = 0; i <= BMAP_MAX_DEPTH; ++i)
        nesting += "</a>";
    deep.insert(deep.find("</bmap>"), nesting);
    bmap_info info;
    EXPECT_NE(parse(deep, info).find("nested deeper than"), std::string::npos);
}

TEST(CheckBmap, TakesTheFirstElementOfEachName)
{
    std::string text = make_bmap({});
    // A second BlockSize and a second BlockMap, both valid by themselves: if the last one won, the
    // size would be 512 and the range count 1.
    text.insert(text.find("</bmap>"), "<BlockSize> 512 </BlockSize><BlockMap><Range> 9 </Range></BlockMap>");
    bmap_info info;
    ASSERT_EQ(parse(text, info), "");
    EXPECT_EQ(info.block_size, 4096u);
    EXPECT_EQ(info.range_count, 2u);
}

TEST(CheckBmap, OwnChecksumOfAnEditedFile)
{
    std::string text = make_bmap({});
    // A line break between elements changes no value, so the map still parses, but it changes the
    // bytes that are hashed.
    text.insert(text.find("<BlockMap>"), "\n");
    bmap_info info;
    ASSERT_EQ(parse(text, info), "");
    EXPECT_NE(bmap_file_checksum_fault(info).find("does not match"), std::string::npos);
}

TEST(CheckBmap, NumbersAsPythonIntTakesThem)
{
    struct row {
        const char *text;
        bool ok;
        std::uint64_t value;
        bool negative = false;
        // Set when the number does not fit 64 bits; the magnitude then stays at the largest value,
        // 18446744073709551615.
        bool saturated = false;
    };
    // Python refuses a decimal string of more than 4300 digits. Leading zeros count as digits:
    // 4301 zeros are refused although the value is small, while 4299 zeros and a 5 are exactly
    // 4300 digits and give 5.
    const std::string many(4300, '7');
    const std::string too_many(4301, '0');
    const std::string zeros = std::string(4299, '0') + "5";
    // An underscore is taken only singly and between digits. Decimal digits of other scripts count
    // as digits, but a superscript two and the Unicode minus sign do not.
    for (const row &r : {row{"12", true, 12}, row{"+5", true, 5}, row{"-3", true, 3, true},
                         row{"1_000", true, 1000}, row{"007", true, 7}, row{"1__0", false, 0},
                         row{"_1", false, 0}, row{"1_", false, 0}, row{"", false, 0},
                         row{"0x10", false, 0}, row{"- 3", false, 0}, row{"1 2", false, 0},
                         row{" \t12\n ", true, 12},
                         // Unicode white space and digits: NBSP, EM SPACE, NEL, fullwidth, Devanagari.
                         row{"\u00a012\u2003", true, 12}, row{"\u008512", true, 12},
                         row{"\uff11\uff10", true, 10}, row{"\u0967\u0966_0", true, 100},
                         row{"1\u00b2", false, 0}, row{"\u2212" "1", false, 0},
                         row{"18446744073709551615", true, 18446744073709551615u},
                         row{"99999999999999999999", true, 18446744073709551615u, false, true},
                         row{many.c_str(), true, 18446744073709551615u, false, true},
                         row{too_many.c_str(), false, 0}, row{zeros.c_str(), true, 5}}) {
        bmap_number value;
        // Keeps a failure message short for the rows of thousands of digits.
        const std::string shown = std::string(r.text).substr(0, 24);
        EXPECT_EQ(bmap_parse_int(r.text, value), r.ok) << shown;
        if (r.ok) {
            EXPECT_EQ(value.magnitude, r.value) << shown;
            EXPECT_EQ(value.negative, r.negative) << shown;
            EXPECT_EQ(value.saturated, r.saturated) << shown;
        }
    }
    // White space goes from both ends, Unicode kinds included; the blank between a and b stays.
    EXPECT_EQ(bmap_strip("\u3000 a b\u2029\n"), "a b");
    EXPECT_EQ(bmap_strip("\u3000\u0085"), "");
}

TEST(CheckBmap, RangesAgainstTheImageAndByteSpans)
{
    const std::string text = make_bmap({});
    bmap_info info;
    ASSERT_EQ(parse(text, info), "");
    // The end of a span is exclusive: range 0-1 covers bytes 0 to 8191, so 8192 is a fitting end
    // and 8193 reaches into block 2, which is not mapped.
    EXPECT_TRUE(bmap_covers(info, 16384, 0, 8192));
    EXPECT_FALSE(bmap_covers(info, 16384, 0, 8193));
    // Bytes 8000 to 8191 of this span are mapped, and one mapped byte is enough to touch; the next
    // span is block 2 exactly and has none.
    EXPECT_TRUE(bmap_touches(info, 16384, 8000, 9000));
    EXPECT_FALSE(bmap_touches(info, 16384, 8192, 12288));
    // What lies past the end of the image is not written.
    EXPECT_TRUE(bmap_touches(info, 16384, 12288, 16384));
    // Block 3 is mapped, but an image of 12288 bytes ends where it starts.
    EXPECT_FALSE(bmap_touches(info, 12288, 12288, 16384));
    // The image ends at byte 6000, so the rest of the span is not written although blocks 0 and 1
    // are mapped.
    EXPECT_FALSE(bmap_covers(info, 6000, 0, 8192));
}

}  // namespace
