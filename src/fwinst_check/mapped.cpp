#include "fwinst_check/mapped.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fwinst_check/digest.h"
#include "ksv_common/unique_fd.h"

range_check verify_mapped_ranges(const char *image, const bmap_info &bmap)
{
    range_check check;
    const unique_fd fd(::open(image, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        check.error = std::strerror(errno);
        return check;
    }
    check.opened = true;
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(IMAGE_READ_SIZE);
    digest hash = digest_new(bmap.checksum_type);

    for (std::size_t index = 0; index < bmap.ranges.size(); ++index) {
        const bmap_range &range = bmap.ranges[index];
        if (bmap.checksum_type.empty() || !range.has_checksum) {
            ++check.without_checksum;
            continue;
        }
        if (!digest_start(hash)) {
            check.error = "cannot start a " + bmap.checksum_type + " digest";
            return check;
        }
        if (range.last >= UINT64_MAX / bmap.block_size - 1) {
            if (check.mismatched++ == 0)
                check.first_mismatch = "blocks " + std::to_string(range.first) + "-" +
                                       std::to_string(range.last) + " lie past any image";
            continue;
        }
        std::uint64_t at = range.first * bmap.block_size;
        std::uint64_t left = (range.last - range.first + 1) * bmap.block_size;
        while (left > 0) {
            const std::size_t want = left < IMAGE_READ_SIZE ? static_cast<std::size_t>(left) : IMAGE_READ_SIZE;
            const ssize_t n = ::pread(fd.get(), buffer.get(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                check.error = std::strerror(errno);
                return check;
            }
            if (n == 0)
                break;  // the end of the image
            digest_update(hash, buffer.get(), static_cast<std::size_t>(n));
            check.bytes_read += static_cast<std::uint64_t>(n);
            at += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
        }
        const std::string computed = digest_hex(hash);
        if (computed == range.checksum) {
            ++check.verified;
            continue;
        }
        if (check.mismatched++ == 0)
            check.first_mismatch = "blocks " + std::to_string(range.first) + "-" +
                                   std::to_string(range.last) + ": " + computed + ", the map says " +
                                   range.checksum;
    }
    return check;
}
