#include "fwinst_check/bmap_copy.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "fwinst_check/bmap_number.h"

namespace {

constexpr std::uint64_t TOP = std::numeric_limits<std::uint64_t>::max();
// The largest offset a seek takes (off_t).
constexpr auto MAX_OFFSET = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? TOP : product;
}

struct range_blocks {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// The blocks of a Range as bmaptool's int() reads them; the error it raises otherwise.
std::string parse_range(const bmap_range_text &range, range_blocks &out)
{
    const std::string where = "Range " + std::to_string(range.index);
    if (!range.has_text)
        return where + " has no blocks";
    const std::string_view blocks = bmap_strip(range.text);
    const std::string quoted = " \"" + std::string(blocks.substr(0, 80)) + "\"";
    if (range.too_long)
        return where + quoted + "... is not FIRST-LAST";
    const auto dash = blocks.find('-');
    bmap_number first;
    bmap_number last;
    if (!bmap_parse_int(blocks.substr(0, dash), first) ||
        (dash != std::string_view::npos && !bmap_parse_int(blocks.substr(dash + 1), last)))
        return where + quoted + " is not FIRST-LAST";
    if (dash == std::string_view::npos)
        last = first;
    // FIRST holds no "-": it is never negative. A negative LAST is below it, but "-0" is 0.
    const bool backwards = last.negative ? last.magnitude != 0 || first.magnitude != 0 || first.saturated
                                         : !last.saturated && first.magnitude > last.magnitude;
    if (backwards || (first.saturated && !last.saturated))
        return where + quoted + ": bad range (first > last)";
    out.first = first.magnitude;
    out.last = last.negative ? 0 : last.magnitude;
    return {};
}

}  // namespace

bmap_copy_result bmap_copy(const bmap_info &bmap, std::uint64_t image_bytes,
                           const std::function<bool(const bmap_write &)> &write, bool forward_only)
{
    bmap_copy_result result;
    if (bmap.block_size == 0)
        return result;
    std::uint64_t position = 0;  // of the image after the last read
    const std::uint64_t block = bmap.block_size;
    const std::uint64_t batch_blocks = BMAP_BATCH_BYTES / block;
    const std::string read_fault = bmap_each_range(bmap, [&](const bmap_range_text &range) {
        range_blocks blocks;
        if (std::string fault = parse_range(range, blocks); !fault.empty()) {
            result.fault = std::move(fault);
            return false;
        }
        // The read that returns nothing and ends the copy.
        auto end_here = [&] {
            result.end_range = range.index;
            result.end_first = blocks.first;
            result.end_last = blocks.last;
        };
        if (bmap.negative_block_size) {
            // A seek to any block but 0 goes below the start, and a read at 0 that gets a
            // byte holds more than the batch's negative count of blocks: bmaptool fails on
            // both. It reads nothing only where the image ends at once.
            if (blocks.first != 0 || image_bytes != 0) {
                result.fault = "Range " + std::to_string(range.index) +
                               (blocks.first != 0
                                    ? ": bmaptool seeks to its first block times the negative "
                                      "BlockSize and fails"
                                    : ": bmaptool's read of it with the negative BlockSize "
                                      "fails its own check of the batch");
                return false;
            }
            end_here();
            return false;
        }
        const std::uint64_t offset = mul_sat(blocks.first, block);
        // A compressed image is "sought" by reading: past its end, that reads to the end.
        if (!forward_only && offset > MAX_OFFSET) {
            result.fault = "Range " + std::to_string(range.index) + " starts at block " +
                           std::to_string(blocks.first) + ", past any offset bmaptool can seek to";
            return false;
        }
        if (forward_only && offset < position) {
            result.fault = "Range " + std::to_string(range.index) + " starts at byte " +
                           std::to_string(offset) + ", before byte " + std::to_string(position) +
                           " where the read before it ended: bmaptool seeks only forward in a "
                           "compressed image";
            return false;
        }
        ++result.ranges_read;
        const std::uint64_t count = blocks.last - blocks.first == TOP ? TOP : blocks.last - blocks.first + 1;
        const std::uint64_t wanted = mul_sat(count, block);
        const std::uint64_t available = image_bytes > offset ? image_bytes - offset : 0;
        bmap_write out{range.index, blocks.first, blocks.last, offset, 0, {}};
        // A batch of no blocks reads nothing, as does a read at the end of the image.
        if (batch_blocks == 0 || available == 0) {
            end_here();
            return false;
        }
        out.bytes = std::min(wanted, available);
        position = offset + out.bytes;
        result.blocks_written += out.bytes / block + (out.bytes % block != 0);
        result.bytes_written += out.bytes;
        bool ends = false;
        if (out.bytes < wanted) {
            // Cut short: the checksum is compared only when the end falls in the last batch;
            // otherwise the next batch reads nothing.
            const std::uint64_t batch = batch_blocks * block;
            const std::uint64_t tail = count % batch_blocks;
            const std::uint64_t last_batch = mul_sat(count / batch_blocks - (tail == 0), batch);
            ends = available <= last_batch;
            // The image's last block may be partial: that is no range running past it.
            const bool past = out.bytes / block + (out.bytes % block != 0) < count;
            if (!ends && past && result.clipped++ == 0) {
                result.first_clipped = range.index;
                result.first_clipped_last = blocks.last;
            }
        }
        if (!ends && range.has_checksum)
            out.checksum = range.checksum;
        if (!write(out))
            return false;
        if (ends)
            end_here();
        return !ends;
    });
    if (result.fault.empty() && !read_fault.empty())
        result.fault = "the block map cannot be read again: " + read_fault;
    return result;
}

void span_set::add(std::uint64_t first, std::uint64_t second)
{
    if (!pieces.empty() && pieces.back().second + touch == first)
        pieces.back().second = second;
    else
        pieces.emplace_back(first, second);
    if (pieces.size() >= 4096)
        merge();
}

void span_set::merge()
{
    std::sort(pieces.begin(), pieces.end());
    std::size_t kept = 0;
    for (const auto &piece : pieces) {
        if (kept > 0 && piece.first <= pieces[kept - 1].second + touch)
            pieces[kept - 1].second = std::max(pieces[kept - 1].second, piece.second);
        else
            pieces[kept++] = piece;
    }
    pieces.resize(kept);
}

bool bmap_covers(const bmap_info &bmap, std::uint64_t image_bytes, std::uint64_t start,
                 std::uint64_t end)
{
    span_set written;  // bytes
    bmap_copy(bmap, image_bytes, [&](const bmap_write &w) {
        const std::uint64_t from = std::max(w.offset, start);
        const std::uint64_t to = std::min(w.offset + w.bytes, end);
        if (from < to)
            written.add(from, to);
        return true;
    });
    written.merge();
    const auto &pieces = written.pieces;
    return start >= end || (pieces.size() == 1 && pieces[0].first == start && pieces[0].second == end);
}

bool bmap_touches(const bmap_info &bmap, std::uint64_t image_bytes, std::uint64_t start,
                  std::uint64_t end)
{
    bool touched = false;
    bmap_copy(bmap, image_bytes, [&](const bmap_write &w) {
        touched = w.offset < end && w.offset + w.bytes > start;
        return !touched;
    });
    return touched;
}
