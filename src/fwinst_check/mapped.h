// The image's mapped ranges read and checked against the block map's checksums.
#pragma once

#include <cstdint>
#include <string>

#include "fwinst_check/bmap.h"
#include "fwinst_check/bmap_copy.h"
#include "fwinst_check/image_stream.h"

// Bytes of one read of the image: few system calls, and the digest finds them still in the
// CPU's cache (reads of 1 MiB hash a third slower).
inline constexpr std::size_t IMAGE_READ_SIZE = 64u << 10;
// Threads that hash ranges of a plain image at once, at most.
inline constexpr unsigned MAX_HASH_THREADS = 4;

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
// bmaptool does. The ranges of a plain image are hashed on up to MAX_HASH_THREADS threads; a
// compressed one (`form`) is decompressed on the fly and read forward only, as bmaptool reads
// the program's output: a range that starts before the end of the one before it stops the
// copy with an error.
range_check verify_mapped_ranges(const char *image, const image_form &form, const bmap_info &bmap,
                                 std::uint64_t image_bytes);

// A compressed image's decompressed size, and why its data ended where it did (empty at its
// proper end).
struct stream_size {
    bool opened = false;
    std::string error;
    std::uint64_t bytes = 0;
    std::string fault;
};
stream_size measure_stream(const char *image, const image_form &form);

// The threads a check may use: the CPUs this process may run on, at most MAX_HASH_THREADS.
unsigned hash_threads();
