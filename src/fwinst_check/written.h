// What bmaptool writes of the image, and where: the blocks of a span it leaves to the board,
// the bytes it writes from a point of the image on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fwinst_check/bmap.h"

struct block_span {
    std::uint64_t first = 0;  // blocks of the block map's size, inclusive
    std::uint64_t last = 0;
};

// The blocks that overlap bytes [start, end) and that bmaptool's copy of an image of
// `image_bytes` bytes does not write, in order.
std::vector<block_span> unwritten_blocks(const bmap_info &bmap, std::uint64_t image_bytes,
                                         std::uint64_t start, std::uint64_t end);
// "2050, 2053-2054": at most `shown` spans, then how many more.
std::string block_list(const std::vector<block_span> &spans, std::size_t shown = 8);

// Bytes bmaptool writes into [start, end) of an image of `image_bytes` bytes (nothing past
// its end: bmaptool stops there).
std::uint64_t bytes_written_in(const bmap_info &bmap, std::uint64_t image_bytes,
                               std::uint64_t start, std::uint64_t end);
// Bytes bmaptool writes from its first write into [start, end), the ranges taken in the
// block map's order, to the end of the image write; 0 when it writes nothing there.
std::uint64_t bytes_written_from(const bmap_info &bmap, std::uint64_t image_bytes,
                                 std::uint64_t start, std::uint64_t end);
