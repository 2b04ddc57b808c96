/* Preloaded into the board's processes: a write of FAULT_WRITE_DATA (its first bytes) to the
 * file FAULT_WRITE_PATH fails with EIO, as a sysfs node that refuses a value does. With
 * FAULT_WRITE_MODE=ignore it succeeds and changes nothing, as a node that ignores the value:
 * opening that node then truncates nothing either. */
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef int (*open_fn)(const char *, int, ...);

static int ignoring(void)
{
    const char *mode = getenv("FAULT_WRITE_MODE");
    return mode && strcmp(mode, "ignore") == 0;
}

static int open_flags(const char *path, int flags)
{
    const char *node = getenv("FAULT_WRITE_PATH");
    if (ignoring() && node && path && strcmp(path, node) == 0)
        return flags & ~O_TRUNC;
    return flags;
}

static int open_with(const char *name, const char *path, int flags, int mode)
{
    static open_fn next[2];
    const int which = name[4] == '6';
    if (!next[which])
        next[which] = (open_fn)dlsym(RTLD_NEXT, name);
    return next[which](path, open_flags(path, flags), mode);
}

int open(const char *path, int flags, ...)
{
    int mode = 0;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, int);
        va_end(args);
    }
    return open_with("open", path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    int mode = 0;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, int);
        va_end(args);
    }
    return open_with("open64", path, flags, mode);
}

static int refused(int fd, const void *buf, size_t len)
{
    const char *path = getenv("FAULT_WRITE_PATH");
    const char *data = getenv("FAULT_WRITE_DATA");
    if (!path || !data || len < strlen(data) || memcmp(buf, data, strlen(data)) != 0)
        return 0;
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    return strcmp(target, path) == 0;
}

ssize_t write(int fd, const void *buf, size_t len)
{
    static write_fn real_write;
    if (!real_write)
        real_write = (write_fn)dlsym(RTLD_NEXT, "write");
    if (refused(fd, buf, len)) {
        if (ignoring())
            return (ssize_t)len;
        errno = EIO;
        return -1;
    }
    return real_write(fd, buf, len);
}
