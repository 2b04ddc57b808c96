// Shared parts of the fuzz targets: reading the input in fields, files for the functions under
// test to open, and property checks that stop the run.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

// A property that must hold for every input: a violation is a finding, reported like a crash.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "property violated at %s:%d: %s\n", __FILE__, __LINE__,   \
                         #cond);                                                           \
            std::abort();                                                                  \
        }                                                                                  \
    } while (false)

// The input consumed field by field; a field past the end reads as zeros or as empty.
struct fuzz_input {
    const std::uint8_t *data;
    std::size_t size;

    std::uint8_t byte()
    {
        if (size == 0)
            return 0;
        const std::uint8_t b = *data;
        ++data;
        --size;
        return b;
    }
    std::uint32_t le32()
    {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= std::uint32_t{byte()} << (8 * i);
        return value;
    }
    std::string_view bytes(std::size_t count)
    {
        if (count > size)
            count = size;
        const std::string_view taken(reinterpret_cast<const char *>(data), count);
        data += count;
        size -= count;
        return taken;
    }
    std::string_view rest() { return bytes(size); }
};

// This process's scratch directory, made at the first call and reused for every input.
inline const std::filesystem::path &fuzz_dir()
{
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "fwinst-fuzz-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return std::filesystem::path(pattern);
    }();
    // Registered after `dir` is made, so it runs before `dir` goes; a crash leaves the inputs.
    static const bool removed_at_exit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(fuzz_dir(), ignored);
    }) == 0;
    (void)removed_at_exit;
    return dir;
}

// Replaces `path` with exactly `bytes`, creating its directories; its path as text.
inline std::string fuzz_write_file(const std::filesystem::path &path, std::string_view bytes)
{
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)  // libFuzzer's timeout timer
            continue;
        if (n <= 0)
            std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path.string();
}

inline std::string fuzz_read_file(const std::string &path)
{
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0)
            bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}
