// The image's mapped ranges read and checked against the block map's checksums.
#pragma once

#include <cstdint>
#include <string>

#include "fwinst_check/bmap.h"
#include "fwinst_check/bmap_copy.h"

// Bytes of one read of the image.
inline constexpr std::size_t IMAGE_READ_SIZE = 1u << 20;

struct range_check {
    bool opened = false;
    std::string error;             // the image could not be opened or read
    std::uint64_t bytes_read = 0;
    std::size_t verified = 0;       // ranges whose checksum matched
    std::size_t without_checksum = 0;
    std::size_t mismatched = 0;
    std::string first_mismatch;  // which range, computed and stored values
    bmap_copy_result copy;       // what bmaptool writes
};

// Walks bmaptool's copy of the image of `image_bytes` bytes and reads every range it compares
// with a checksum, in large reads of what bmaptool reads of it, comparing its digest as
// bmaptool does.
range_check verify_mapped_ranges(const char *image, const bmap_info &bmap, std::uint64_t image_bytes);
