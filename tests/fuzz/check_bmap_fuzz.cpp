// Threat: a block map in a tool archive that someone edited by hand or a broken build wrote,
// read by fwinst-check, which must give a verdict and never crash.
// Input: the block map's text.
#include "fuzz_support.h"
#include "fwinst_check/bmap.h"
#include "fwinst_check/bmap_copy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    bmap_info info;
    if (!bmap_parse(bmap_text_source(text), info).empty())
        return 0;
    // What a parsed map promises the checks that follow.
    FUZZ_CHECK(info.major <= 2);
    FUZZ_CHECK(info.block_size > 0 && info.blocks_count > 0);
    FUZZ_CHECK(info.blocks_count ==
               info.image_size / info.block_size + (info.image_size % info.block_size != 0));
    bmap_file_checksum_fault(info);
    // The copy of an image as large as the map says, and of one cut short.
    for (const std::uint64_t image : {info.image_size, info.image_size / 2}) {
        std::uint64_t bytes = 0;
        const bmap_copy_result copy = bmap_copy(info, image, [&](const bmap_write &w) {
            FUZZ_CHECK(w.first <= w.last && w.bytes > 0 && w.offset + w.bytes <= image);
            bytes += w.bytes;
            return true;
        });
        FUZZ_CHECK(copy.bytes_written == bytes && copy.ranges_read <= info.range_count);
        FUZZ_CHECK(copy.end_range <= info.range_count);
    }
    bmap_covers(info, info.image_size, 0, 17408);
    bmap_touches(info, info.image_size, 0, 17408);
    return 0;
}
