#include "fwinst_check/written.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

// Bytes [from, to) of a range inside an image of `image_bytes`; from == to when it lies past.
std::pair<std::uint64_t, std::uint64_t> written_bytes(const bmap_info &bmap,
                                                      const bmap_range &range,
                                                      std::uint64_t image_bytes)
{
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t limit = top / bmap.block_size;
    const std::uint64_t from = range.first > limit ? top : range.first * bmap.block_size;
    const std::uint64_t to = range.last >= limit ? top : (range.last + 1) * bmap.block_size;
    return {std::min(from, image_bytes), std::min(to, image_bytes)};
}

}  // namespace

std::vector<block_span> unwritten_blocks(const bmap_info &bmap, std::uint64_t start,
                                         std::uint64_t end)
{
    std::vector<block_span> gaps;
    if (bmap.block_size == 0 || start >= end)
        return gaps;
    const std::uint64_t first = start / bmap.block_size;
    const std::uint64_t last = (end - 1) / bmap.block_size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
    for (const auto &range : bmap.ranges) {
        if (range.first <= last && range.last >= first && range.first <= range.last)
            pieces.emplace_back(std::max(range.first, first), std::min(range.last, last));
    }
    std::sort(pieces.begin(), pieces.end());
    std::uint64_t next = first;  // the first block not yet known to be written
    bool done = false;
    for (const auto &[from, to] : pieces) {
        if (from > next)
            gaps.push_back({next, from - 1});
        if (to >= last) {
            done = true;
            break;
        }
        next = std::max(next, to + 1);
    }
    if (!done)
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
    if (bmap.block_size == 0)
        return 0;
    std::uint64_t bytes = 0;
    for (const auto &range : bmap.ranges) {
        const auto [from, to] = written_bytes(bmap, range, image_bytes);
        const std::uint64_t low = std::max(from, start);
        const std::uint64_t high = std::min(to, end);
        if (low < high)
            bytes += high - low;
    }
    return bytes;
}

std::uint64_t bytes_written_from(const bmap_info &bmap, std::uint64_t image_bytes,
                                 std::uint64_t start, std::uint64_t end)
{
    if (bmap.block_size == 0)
        return 0;
    std::uint64_t bytes = 0;
    bool open = false;
    for (const auto &range : bmap.ranges) {
        const auto [from, to] = written_bytes(bmap, range, image_bytes);
        if (!open && from < end && to > start) {
            open = true;
            bytes += to - std::max(from, start);
        } else if (open) {
            bytes += to - from;
        }
    }
    return bytes;
}
