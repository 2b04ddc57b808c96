/*
 * Replays the copy that bmap_copy describes, write by write, and measures it against a byte span
 * of the image. One function turns the writes into block numbers and reports the holes between
 * them, the others add up bytes. The spans passed in are half-open in bytes, while block_span is
 * inclusive in blocks.
 */
#include "fwinst_check/written.h"

#include <algorithm>
#include <utility>

#include "fwinst_check/bmap_copy.h"

std::vector<block_span> unwritten_blocks(const bmap_info &bmap, std::uint64_t image_bytes,
                                         std::uint64_t start, std::uint64_t end)
{
    std::vector<block_span> gaps;
    if (bmap.block_size == 0 || start >= end)
        return gaps;
    const std::uint64_t block = bmap.block_size;
    const std::uint64_t first = start / block;
    // The end is exclusive, so end - 1 is the last byte: with 4096-byte blocks, end 8192 gives
    // block 1, not 2.
    const std::uint64_t last = (end - 1) / block;
    // The written blocks within first-last.
    span_set written{1, {}};
    bmap_copy(bmap, image_bytes, [&](const bmap_write &w) {
        const std::uint64_t to = w.first + (w.bytes - 1) / block;
        if (w.first <= last && to >= first)
            written.add(std::max(w.first, first), std::min(to, last));
        return true;
    });
    written.merge();
    // The sweep relies on merged pieces in ascending order without overlap. For blocks 10-20 with
    // 12-14 and 18-20 written, it yields 10-11 and 15-17, and next ends at 21, so no tail is
    // added.
    std::uint64_t next = first;  // the first block not yet known to be written
    for (const auto &[from, to] : written.pieces) {
        if (from > next)
            gaps.push_back({next, from - 1});
        next = to + 1;
    }
    if (next <= last)
        gaps.push_back({next, last});
    return gaps;
}

std::string block_list(const std::vector<block_span> &spans, std::size_t shown)
{
    std::string text;
    for (std::size_t i = 0; i < spans.size() && i < shown; ++i) {
        if (i)
            text += ", ";
        text += std::to_string(spans[i].first);
        if (spans[i].last != spans[i].first)
            text += "-" + std::to_string(spans[i].last);
    }
    if (spans.size() > shown)
        text += " and " + std::to_string(spans.size() - shown) + " more";
    return text;
}

std::uint64_t bytes_written_in(const bmap_info &bmap, std::uint64_t image_bytes,
                               std::uint64_t start, std::uint64_t end)
{
    std::uint64_t bytes = 0;
    bmap_copy(bmap, image_bytes, [&](const bmap_write &w) {
        const std::uint64_t low = std::max(w.offset, start);
        const std::uint64_t high = std::min(w.offset + w.bytes, end);
        if (low < high)
            bytes += high - low;
        return true;
    });
    return bytes;
}

std::uint64_t bytes_written_from(const bmap_info &bmap, std::uint64_t image_bytes,
                                 std::uint64_t start, std::uint64_t end)
{
    std::uint64_t bytes = 0;
    bool open = false;
    bmap_copy(bmap, image_bytes, [&](const bmap_write &w) {
        const std::uint64_t to = w.offset + w.bytes;
        // The first write that touches the span counts from start to its own end, even past end:
        // 50-300 against [100, 200) adds 200. Each later write counts in full, wherever it lies in
        // the image.
        if (!open && w.offset < end && to > start) {
            open = true;
            bytes += to - std::max(w.offset, start);
        } else if (open) {
            bytes += w.bytes;
        }
        return true;
    });
    return bytes;
}
