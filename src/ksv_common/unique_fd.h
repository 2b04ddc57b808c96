// RAII owners for file descriptors and stdio streams.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

// Owns one file descriptor; closes it when it goes out of scope.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct file_closer {
    void operator()(FILE *stream) const { std::fclose(stream); }
};
// Owns one stdio stream opened with fopen.
using unique_file = std::unique_ptr<FILE, file_closer>;

struct pipe_closer {
    void operator()(FILE *stream) const { ::pclose(stream); }
};
// Owns one stream opened with popen.
using unique_pipe = std::unique_ptr<FILE, pipe_closer>;
