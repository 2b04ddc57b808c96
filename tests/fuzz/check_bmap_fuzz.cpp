// Threat: a block map in a tool archive that someone edited by hand or a broken build wrote,
// read by fwinst-check, which must give a verdict and never crash.
// Input: the block map's text.
#include "fuzz_support.h"
#include "fwinst_check/bmap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    bmap_info info;
    if (!bmap_parse(text, info).empty())
        return 0;
    // What a parsed map promises the checks that follow.
    FUZZ_CHECK(info.major <= 2);
    FUZZ_CHECK(info.block_size > 0 && info.blocks_count > 0);
    FUZZ_CHECK(info.blocks_count ==
               info.image_size / info.block_size + (info.image_size % info.block_size != 0));
    for (const bmap_range &range : info.ranges)
        FUZZ_CHECK(range.first <= range.last);
    bmap_file_checksum_fault(text, info);
    bmap_range_blocks(info);
    const std::size_t outside = bmap_first_range_outside(info, info.image_size);
    FUZZ_CHECK(outside <= info.ranges.size());
    bmap_covers(info, 0, 17408);
    bmap_touches(info, 0, 17408);
    return 0;
}
