// fwinst-check: the block map read as bmaptool reads it.
#include "fwinst_check/bmap.h"

#include <gtest/gtest.h>

#include <string>

#include "fwinst_check/digest.h"

namespace {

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
    const std::string zeros(sha1 ? 40 : 64, '0');
    std::string text = "<?xml version=\"1.0\" ?>\n<bmap version=\"" + b.version + "\">\n" +
                       "<ImageSize> " + b.image_size + " </ImageSize>\n<BlockSize> " +
                       b.block_size + " </BlockSize>\n<BlocksCount> " + b.blocks +
                       " </BlocksCount>\n<MappedBlocksCount> " + b.mapped +
                       " </MappedBlocksCount>\n" + (sha1 ? "" : b.checksum_type) + "\n<" +
                       element + "> " + zeros + " </" + element + ">\n<BlockMap>" + b.ranges +
                       "</BlockMap>\n</bmap>\n";
    const std::string sum = digest_of(sha1 ? "sha1" : "sha256", text);
    text.replace(text.find(zeros), zeros.size(), sum);
    return text;
}

TEST(CheckBmap, ReadsAVersion2Map)
{
    bmap_info info;
    const std::string text = make_bmap({});
    ASSERT_EQ(bmap_parse(text, info), "");
    EXPECT_EQ(info.major, 2);
    EXPECT_EQ(info.checksum_type, "sha256");
    EXPECT_EQ(info.block_size, 4096u);
    ASSERT_EQ(info.ranges.size(), 2u);
    EXPECT_TRUE(info.ranges[0].has_checksum);
    EXPECT_EQ(info.ranges[0].checksum, "ab");
    EXPECT_EQ(info.ranges[1].first, 3u);
    EXPECT_EQ(info.ranges[1].last, 3u);
    EXPECT_FALSE(info.ranges[1].has_checksum);
    EXPECT_EQ(bmap_range_blocks(info), 3u);
    EXPECT_EQ(bmap_file_checksum_fault(text, info), "");
}

TEST(CheckBmap, ChecksumsByFormatVersion)
{
    struct row {
        const char *version;
        const char *type;
        const char *attribute;
    };
    for (const row &r : {row{"1.3", "sha1", "sha1"}, row{"1.4", "sha256", "chksum"},
                         row{"2.0", "sha256", "chksum"}, row{"1.2", "", ""}, row{"1.5", "", ""}}) {
        bmap_text b;
        b.version = r.version;
        bmap_info info;
        const std::string text = make_bmap(b);
        ASSERT_EQ(bmap_parse(text, info), "") << r.version;
        EXPECT_EQ(info.checksum_type, r.type) << r.version;
        EXPECT_EQ(info.checksum_attribute, r.attribute) << r.version;
        EXPECT_EQ(bmap_file_checksum_fault(text, info), "") << r.version;
    }
}

TEST(CheckBmap, RefusesWhatBmaptoolRefuses)
{
    struct row {
        const char *name;
        bmap_text b;
        const char *fault;
    };
    auto with = [](auto change) {
        bmap_text b;
        change(b);
        return b;
    };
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
        {"range backwards", with([](bmap_text &b) { b.ranges = "<Range> 3-1 </Range>"; }),
         "first > last"},
        {"range not numbers", with([](bmap_text &b) { b.ranges = "<Range> -1 </Range>"; }),
         "not FIRST-LAST"},
        {"empty range", with([](bmap_text &b) { b.ranges = "<Range/>"; }), "without blocks"},
    };
    for (const row &r : rows) {
        bmap_info info;
        EXPECT_NE(bmap_parse(make_bmap(r.b), info).find(r.fault), std::string::npos) << r.name;
    }
    bmap_info info;
    EXPECT_NE(bmap_parse("not <xml", info).find("not well-formed"), std::string::npos);
    EXPECT_NE(bmap_parse("", info).find("not well-formed"), std::string::npos);
}

TEST(CheckBmap, TakesTheFirstElementOfEachName)
{
    std::string text = make_bmap({});
    text.insert(text.find("</bmap>"), "<BlockSize> 512 </BlockSize><BlockMap><Range> 9 </Range></BlockMap>");
    bmap_info info;
    ASSERT_EQ(bmap_parse(text, info), "");
    EXPECT_EQ(info.block_size, 4096u);
    EXPECT_EQ(info.ranges.size(), 2u);
}

TEST(CheckBmap, OwnChecksumOfAnEditedFile)
{
    std::string text = make_bmap({});
    text.insert(text.find("<BlockMap>"), "\n");
    bmap_info info;
    ASSERT_EQ(bmap_parse(text, info), "");
    EXPECT_NE(bmap_file_checksum_fault(text, info).find("does not match"), std::string::npos);
}

TEST(CheckBmap, NumbersAsPythonIntTakesThem)
{
    struct row {
        const char *text;
        bool ok;
        std::int64_t value;
    };
    for (const row &r : {row{"12", true, 12}, row{"+5", true, 5}, row{"-3", true, -3},
                         row{"1_000", true, 1000}, row{"007", true, 7}, row{"1__0", false, 0},
                         row{"_1", false, 0}, row{"1_", false, 0}, row{"", false, 0},
                         row{"0x10", false, 0}, row{"99999999999999999999", false, 0}}) {
        std::int64_t value = 0;
        EXPECT_EQ(bmap_parse_int(r.text, value), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(value, r.value) << r.text;
        }
    }
}

TEST(CheckBmap, RangesAgainstTheImageAndByteSpans)
{
    bmap_info info;
    ASSERT_EQ(bmap_parse(make_bmap({}), info), "");
    EXPECT_EQ(bmap_first_range_outside(info, 16384), 2u);
    // A last block that is partial still counts as inside.
    EXPECT_EQ(bmap_first_range_outside(info, 12289), 2u);
    EXPECT_EQ(bmap_first_range_outside(info, 12288), 1u);
    EXPECT_TRUE(bmap_covers(info, 0, 8192));
    EXPECT_FALSE(bmap_covers(info, 0, 8193));
    EXPECT_TRUE(bmap_touches(info, 8000, 9000));
    EXPECT_FALSE(bmap_touches(info, 8192, 12288));
}

}  // namespace
