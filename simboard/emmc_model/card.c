/* The card's shared state: EXT_CSD and write-protect groups (see card.h). Its own file I/O
 * goes straight to the kernel, past the storage model's wrappers. */
#define _GNU_SOURCE
#include "card.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

/* O_CLOEXEC keeps the descriptor from leaking into a program the host process executes meanwhile.
   A failure gives -1 with errno set, as open does. */
static int raw_open(const char *path, int flags, int mode)
{
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode);
}

/* The C library's calls: a 64-bit offset goes into a raw syscall differently on each
 * architecture. */
static ssize_t raw_pread(int fd, void *buf, size_t len, off_t off)
{
    return pread(fd, buf, len, off);
}

static ssize_t raw_pwrite(int fd, const void *buf, size_t len, off_t off)
{
    return pwrite(fd, buf, len, off);
}

static void raw_close(int fd)
{
    syscall(SYS_close, fd);
}

int card_read_ext_csd(uint8_t ext_csd[EXT_CSD_SIZE])
{
    const char *path = getenv("EMMC_MODEL_EXT_CSD");
    const int fd = path ? raw_open(path, O_RDONLY, 0) : -1;
    if (fd < 0)
        return -1;
    /* A file shorter than 512 bytes counts as missing, yet may have filled part of the buffer, so
       callers use the buffer only on 0. */
    const ssize_t n = raw_pread(fd, ext_csd, EXT_CSD_SIZE, 0);
    raw_close(fd);
    return n == EXT_CSD_SIZE ? 0 : -1;
}

/* Bit 0 of ERASE_GROUP_DEF selects the high-capacity size, in units of 1024 sectors: sizes 16 and
   1 give 16 * 1 * 1024 = 16384 sectors, or 8 MiB. */
uint32_t card_wp_group_sectors(const uint8_t *ext_csd)
{
    if (ext_csd && (ext_csd[EXT_CSD_ERASE_GROUP_DEF] & 1)) {
        const uint32_t group = (uint32_t)ext_csd[EXT_CSD_HC_WP_GRP_SIZE] *
                               ext_csd[EXT_CSD_HC_ERASE_GRP_SIZE] * 1024u;
        /* A zero size byte falls back to the legacy size, so the result is never 0 and callers can
           divide by it. */
        if (group)
            return group;
    }
    return LEGACY_WP_GROUP_SECTORS;
}

uint32_t card_current_wp_group_sectors(void)
{
    uint8_t ext_csd[EXT_CSD_SIZE];
    return card_wp_group_sectors(card_read_ext_csd(ext_csd) == 0 ? ext_csd : NULL);
}

const char *card_wp_path(void)
{
    const char *path = getenv("EMMC_MODEL_WP");
    return path && *path ? path : NULL;
}

int card_wp_get(uint64_t group)
{
    int kind = WP_NONE;
    /* The return value can be ignored: kind is set to WP_NONE before the file is even opened. */
    card_wp_first_protected(group, group, &kind);
    return kind;
}

int card_wp_set(uint64_t group, int kind)
{
    const char *path = card_wp_path();
    const int fd = path ? raw_open(path, O_WRONLY | O_CREAT, 0644) : -1;
    if (fd < 0)
        return -1;
    const uint8_t byte = (uint8_t)kind;
    /* The group number is the file offset. Storing group 5 in an empty file makes it 6 bytes long,
       and the gap reads as 0, which is WP_NONE. */
    const ssize_t n = raw_pwrite(fd, &byte, 1, (off_t)group);
    raw_close(fd);
    return n == 1 ? 0 : -1;
}

int64_t card_wp_first_protected(uint64_t first, uint64_t last, int *kind)
{
    const char *path = card_wp_path();
    *kind = WP_NONE;
    const int fd = path ? raw_open(path, O_RDONLY, 0) : -1;
    if (fd < 0)
        return -1;
    uint8_t chunk[4096];
    int64_t found = -1;
    for (uint64_t at = first; at <= last && found < 0;) {
        /* Groups 0..9999 are read as 4096, 4096 and 1808 bytes. */
        const uint64_t want = last - at + 1 < sizeof chunk ? last - at + 1 : sizeof chunk;
        const ssize_t n = raw_pread(fd, chunk, (size_t)want, (off_t)at);
        /* Groups past the end of the file were never stored and count as unprotected; a read error
           also ends the search. */
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != WP_NONE) {
                found = (int64_t)(at + (uint64_t)i);
                *kind = chunk[i];
                break;
            }
        }
        /* Advancing by what was read, not by what was asked, keeps a short read from skipping
           groups. */
        at += (uint64_t)n;
    }
    raw_close(fd);
    return found;
}

const char *card_wp_kind_name(int kind)
{
    switch (kind) {
    case WP_NONE:
        return "none";
    case WP_TEMPORARY:
        return "temporary";
    case WP_POWER_ON:
        return "power-on";
    case WP_PERMANENT:
        return "permanent";
    }
    return "unknown";
}
