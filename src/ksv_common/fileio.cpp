/*
 * Copies byte ranges between memory and files or device nodes with plain POSIX calls, answers
 * simple questions about paths, and hashes ranges. The functions share no state: those that need a
 * descriptor open their own, and unique_fd closes it on every return path. The two memory
 * transfers make a single read or write call and treat a short count as failure, while the digest
 * loops until its range is complete.
 */
#include "ksv_common/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <vector>

#include "ksv_common/log.h"
#include "ksv_common/unique_fd.h"

// With a 32-bit off_t, an offset such as 0xC0000000 would turn negative in the casts below and the
// seek would be refused.
static_assert(sizeof(off_t) == 8, "offsets up to 4 GiB need a 64-bit seek");

int ksv_file_to_ptr(const char *path, std::uint32_t offset, void *buf, std::uint32_t len)
{
    const unique_fd fd(::open(path, O_RDONLY));
    if (!fd) {
        KSV_LOG(LOG_DEBUG, "Can't open %s\r\n", path);
        return -1;
    }
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        KSV_LOG(LOG_DEBUG, "lseek (%s) fail\r\n", path);
        return -1;
    }
    // If the file ends after 100 of 512 requested bytes, the call fails, yet `buf` already holds
    // those 100 bytes.
    const ssize_t count = ::read(fd.get(), buf, len);
    if (count == static_cast<ssize_t>(len))
        return 0;
    KSV_LOG(LOG_DEBUG, "read fd fail(%d)\r\n", static_cast<int>(count));
    return -1;
}

int ksv_ptr_to_file(const char *path, std::uint32_t offset, const void *buf, std::uint32_t len)
{
    // The path must exist; bytes outside the written range stay as they are.
    const unique_fd fd(::open(path, O_WRONLY));
    if (!fd) {
        KSV_LOG(LOG_DEBUG, "Can't open %s\r\n", path);
        return -1;
    }
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        KSV_LOG(LOG_DEBUG, "lseek (%s) fail\r\n", path);
        return -1;
    }
    // A short write also returns -1, and the bytes that did get through stay in the target.
    const ssize_t count = ::write(fd.get(), buf, len);
    KSV_LOG(LOG_DEBUG, "ret = %d\n", static_cast<int>(count));
    if (count == static_cast<ssize_t>(len))
        return 0;
    KSV_LOG(LOG_DEBUG, "read fd fail(%d)\r\n", static_cast<int>(count));
    return -1;
}

bool ksv_path_exists(const char *path)
{
    // stat follows symbolic links, so a link whose target is gone counts as absent.
    struct stat st {};
    return ::stat(path, &st) == 0;
}

bool ksv_is_char_device(const char *path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

int ksv_get_size_of_file(const char *path, std::uint64_t *size_out)
{
    struct stat st {};
    if (::stat(path, &st) != 0) {
        KSV_LOG(LOG_DEBUG, "Can't find %s\r\n", path);
        *size_out = 0;
        return -1;
    }
    *size_out = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

int ksv_digest_of_range(const char *path, std::uint32_t offset, std::uint32_t len,
                        sha256_digest *digest_out)
{
    const unique_fd fd(::open(path, O_RDONLY));
    if (!fd) {
        KSV_LOG(LOG_DEBUG, "Can't open %s\r\n", path);
        return -1;
    }
    // One buffer of this size serves any `len`, so hashing a range of gigabytes does not need
    // gigabytes of memory.
    constexpr std::size_t CHUNK = std::size_t{64} * 1024;
    std::vector<std::uint8_t> chunk(CHUNK);
    sha256_state state = sha256_begin();
    off_t at = offset;
    // A `len` of 150000 is requested as 65536, 65536 and 18928 bytes when no read comes back
    // short.
    for (std::uint32_t left = len; left > 0;) {
        const std::size_t want = std::min<std::size_t>(left, CHUNK);
        const ssize_t count = ::pread(fd.get(), chunk.data(), want, at);
        // Zero means the file ended inside the range. The digest of a partial range would mislead
        // a comparison, so `digest_out` stays untouched.
        if (count <= 0) {
            KSV_LOG(LOG_DEBUG, "read fd fail(%d)\r\n", static_cast<int>(count));
            return -1;
        }
        sha256_add(state, chunk.data(), static_cast<std::size_t>(count));
        // Advancing by what arrived, not by `want`, lets a short read resume at the next unread
        // byte.
        at += count;
        left -= static_cast<std::uint32_t>(count);
    }
    *digest_out = sha256_end(state);
    return 0;
}
