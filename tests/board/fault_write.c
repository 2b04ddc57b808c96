/* Preloaded into the board's processes: a write of FAULT_WRITE_DATA (its first bytes) to the
 * file FAULT_WRITE_PATH fails with EIO, as a sysfs node that refuses a value does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void *, size_t);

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
        errno = EIO;
        return -1;
    }
    return real_write(fd, buf, len);
}
