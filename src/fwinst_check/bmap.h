// The block map as bmaptool copy reads it (bmap formats 1.x and 2.0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct bmap_range {
    std::uint64_t first = 0;  // blocks, inclusive
    std::uint64_t last = 0;
    bool has_checksum = false;
    std::string checksum;  // the attribute as it stands
};

struct bmap_info {
    std::string version;
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::uint64_t block_size = 0;
    std::uint64_t blocks_count = 0;
    std::uint64_t mapped_count = 0;
    std::uint64_t image_size = 0;
    std::string checksum_type;       // empty: this format version carries no checksums
    std::string checksum_attribute;  // of a Range: "chksum", or "sha1" before 1.4
    std::string file_checksum_name;  // BmapFileChecksum, or BmapFileSHA1 in 1.3
    std::string file_checksum;       // its text, stripped
    std::vector<bmap_range> ranges;
};

// A number as Python's int() takes it after strip(): optional sign, digits, single
// underscores between digits. false when it is none or does not fit.
bool bmap_parse_int(std::string_view text, std::int64_t &out);

// Parses `text` as bmaptool 3.6 does before it writes anything: the XML, the version (major
// 2 at most), the geometry, the block count against the image size, the checksum type and
// the ranges. An empty string, or what bmaptool refuses.
std::string bmap_parse(std::string_view text, bmap_info &out);

// The block map's own checksum, computed as bmaptool does (the first occurrence of the
// stored value in the file replaced with zeros): empty when it matches or the format has
// none, else what is wrong.
std::string bmap_file_checksum_fault(std::string_view text, const bmap_info &bmap);

// Sum of the ranges' blocks.
std::uint64_t bmap_range_blocks(const bmap_info &bmap);
// The first range that reaches past an image of `image_bytes` bytes; ranges.size() if none.
std::size_t bmap_first_range_outside(const bmap_info &bmap, std::uint64_t image_bytes);
// Bytes [start, end) wholly written by the block map's ranges.
bool bmap_covers(const bmap_info &bmap, std::uint64_t start, std::uint64_t end);
// Bytes of [start, end) that a range writes, whatever their amount.
bool bmap_touches(const bmap_info &bmap, std::uint64_t start, std::uint64_t end);
