// bmaptool's copy of an image walked without writing: what it reads and writes, in the
// block map's order, and where it stops.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fwinst_check/bmap.h"

// bmaptool reads a range in batches of this many bytes (fewer blocks when they do not fit).
inline constexpr std::uint64_t BMAP_BATCH_BYTES = 1u << 20;

// One range as bmaptool copies it: the bytes it reads from the image and writes at the same
// offset of the eMMC.
struct bmap_write {
    std::size_t range = 0;  // counted from 1
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // as the map gives it, saturated
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;    // fewer than the range's when the image ends inside it
    std::string_view checksum;  // compared with the digest of these bytes; empty: none is
};

struct bmap_copy_result {
    std::string fault;  // the error bmaptool stops with at a range; empty when none
    std::uint64_t blocks_written = 0;  // as bmaptool counts them against MappedBlocksCount
    std::uint64_t bytes_written = 0;
    std::size_t ranges_read = 0;
    // The read that returned nothing and ended the copy: ranges from `end_range` on are not
    // written, and the one that ended it is not compared with its checksum.
    std::size_t end_range = 0;
    std::uint64_t end_first = 0;
    std::uint64_t end_last = 0;
    // Ranges the end of the image cut short but that bmaptool read to that end.
    std::size_t clipped = 0;
    std::size_t first_clipped = 0;
    std::uint64_t first_clipped_last = 0;
};

// The copy of an image of `image_bytes` bytes: `write` gets each range read, in order, and
// returns false to stop the walk. A regular file seeks anywhere; a compressed image
// (`forward_only`) only forward, by reading, from where the last read ended. A BlockSize of 0,
// which bmap_parse refuses, copies nothing.
bmap_copy_result bmap_copy(const bmap_info &bmap, std::uint64_t image_bytes,
                           const std::function<bool(const bmap_write &)> &write,
                           bool forward_only = false);

// Spans gathered in any order, merged now and then to stay few: those that overlap or lie
// `touch` apart (0 for bytes [first, second), 1 for blocks first-second) become one.
struct span_set {
    std::uint64_t touch = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;

    void add(std::uint64_t first, std::uint64_t second);
    // Sorts and merges the pieces: in order, none overlapping or touching another.
    void merge();
};

// Bytes [start, end) wholly written by the copy.
bool bmap_covers(const bmap_info &bmap, std::uint64_t image_bytes, std::uint64_t start,
                 std::uint64_t end);
// Bytes of [start, end) the copy writes, whatever their amount.
bool bmap_touches(const bmap_info &bmap, std::uint64_t image_bytes, std::uint64_t start,
                  std::uint64_t end);
