#include "fwinst_check/mapped.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fwinst_check/digest.h"
#include "ksv_common/unique_fd.h"

range_check verify_mapped_ranges(const char *image, const bmap_info &bmap, std::uint64_t image_bytes)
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

    check.copy = bmap_copy(bmap, image_bytes, [&](const bmap_write &write) {
        if (bmap.checksum_type.empty() || write.checksum.empty()) {
            ++check.without_checksum;
            return true;
        }
        if (!digest_start(hash)) {
            check.error = "cannot start a " + bmap.checksum_type + " digest";
            return false;
        }
        std::uint64_t at = write.offset;
        std::uint64_t left = write.bytes;
        while (left > 0) {
            const std::size_t want = left < IMAGE_READ_SIZE ? static_cast<std::size_t>(left) : IMAGE_READ_SIZE;
            const ssize_t n = ::pread(fd.get(), buffer.get(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                check.error = std::strerror(errno);
                return false;
            }
            if (n == 0) {
                check.error = "the image ended while it was read";
                return false;
            }
            digest_update(hash, buffer.get(), static_cast<std::size_t>(n));
            check.bytes_read += static_cast<std::uint64_t>(n);
            at += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
        }
        const std::string computed = digest_hex(hash);
        if (computed == write.checksum) {
            ++check.verified;
            return true;
        }
        if (check.mismatched++ == 0)
            check.first_mismatch = "blocks " + std::to_string(write.first) + "-" +
                                   std::to_string(write.last) + ": " + computed + ", the map says " +
                                   std::string(write.checksum.substr(0, 128));
        return true;
    });
    return check;
}
