// The block map as bmaptool copy reads it (bmap formats 1.x and 2.0), streamed: the map
// is read again for each question and no part of it is held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Takes the next piece of the block map; false stops the reading.
using bmap_sink = std::function<bool(std::string_view)>;
// Gives the block map's bytes from the start, piece by piece, each time it is called.
// false when they could not be read to the end or the sink stopped.
using bmap_source = std::function<bool(const bmap_sink &)>;

// A source over `text`, which outlives it.
bmap_source bmap_text_source(std::string_view text);

// Elements nested deeper than this are not read: expat keeps each open element.
inline constexpr std::size_t BMAP_MAX_DEPTH = 10000;

struct bmap_info {
    std::string version;
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::uint64_t block_size = 0;    // its magnitude when negative_block_size
    bool negative_block_size = false;  // bmaptool takes one, and reads no block with it
    std::uint64_t blocks_count = 0;  // its magnitude: below zero with a negative block size
    std::uint64_t mapped_count = 0;
    std::uint64_t image_size = 0;
    std::string checksum_type;       // empty: this format version carries no checksums
    std::string checksum_attribute;  // of a Range: "chksum", or "sha1" before 1.4
    std::string file_checksum_name;  // BmapFileChecksum, or BmapFileSHA1 in 1.3
    std::string file_checksum;       // its text, stripped
    std::size_t range_count = 0;     // Range elements of the block map
    bmap_source source;              // what it was read from
};

// Reads the block map from `source` as bmaptool 3.6 does before it writes anything: the
// XML, the version (major 2 at most), the geometry, the block count against the image
// size and the checksum type. An empty string, or what bmaptool refuses. The ranges are
// read by bmap_copy, as bmaptool reads them while it copies.
std::string bmap_parse(const bmap_source &source, bmap_info &out);

// The block map's own checksum, computed as bmaptool does (the first occurrence of the
// stored value in the file replaced with zeros): empty when it matches or the format has
// none, else what is wrong.
std::string bmap_file_checksum_fault(const bmap_info &bmap);

// A Range element as bmaptool's tree holds it.
struct bmap_range_text {
    std::size_t index = 0;      // counted from 1
    bool has_text = false;      // character data before its first child
    bool too_long = false;      // more text than any number takes
    std::string_view text;      // stripped of white space at the start
    bool has_checksum = false;  // the format's checksum attribute
    std::string_view checksum;
};

// Each Range child of the first BlockMap, in order; `range` returns false to stop. Empty, or
// why the block map could not be read.
std::string bmap_each_range(const bmap_info &bmap,
                            const std::function<bool(const bmap_range_text &)> &range);
