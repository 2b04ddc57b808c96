/* Storage model: the eMMC's user area and boot partitions as the kernel and the card take
 * writes. Loaded with LD_PRELOAD into every dynamically linked program of the board (with the
 * command model, emmc_model.c); configured by environment variables (see README.md).
 *
 * - fixed sizes: a write reaching past the end writes what fits, the next fails with ENOSPC;
 *   O_TRUNC truncates nothing, ftruncate of a device that is a plain file changes nothing;
 * - a boot partition takes no write (EPERM) while its force_ro node holds 1;
 * - a write into a write-protected group of the user area fails with EIO (what lies before
 *   the group is written);
 * - every refused or cut write is appended to EMMC_MODEL_REFUSED, and on request every write
 *   and flush point to the storage journal, in the order the calls reached the kernel. */
/* Both the plain and the 64-bit names are defined here: no redirection of one to the other. */
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "card.h"
#include "storage.h"

#define DEVICES 3
/* Index in devices. The entries after it are the boot partitions, entry n being "boot" n - 1. */
#define USER_AREA 0
#define SECTOR 512

/* One modelled device. A block device is recognised by rdev, a plain file by dev and ino. The name
   is the last part of the path and serves as the device's key in the records, in
   EMMC_MODEL_JOURNAL_DATA and under the sysfs directory. */
struct device {
    char path[PATH_MAX];
    char name[PATH_MAX];
    int present;
    int is_block;
    dev_t rdev;
    dev_t dev;
    ino_t ino;
};

static struct device devices[DEVICES];
static int devices_known;

/* ------------------------------------------------------------------ the kernel's calls */

#define NEXT(name) static __typeof__(name) *next_##name
/* Each line declares a pointer to the next definition of a wrapped function, null until RESOLVE
   first needs it. */
NEXT(write);
NEXT(pwrite64);
NEXT(writev);
NEXT(pwritev64);
NEXT(pwritev64v2);
NEXT(fsync);
NEXT(fdatasync);
NEXT(sync);
NEXT(syncfs);
NEXT(ftruncate64);
NEXT(truncate64);
NEXT(fallocate64);
NEXT(open);
NEXT(open64);
NEXT(openat);
NEXT(openat64);
NEXT(creat);

/* Looks a function up on first use and keeps the address in the slot. RTLD_NEXT skips this
   library, so the wrappers reach the real function instead of themselves. */
static void *resolve(void **slot, const char *name)
{
    if (!*slot)
        *slot = dlsym(RTLD_NEXT, name);
    return *slot;
}

/* The name serves as type, slot and symbol string at once, so a function needs both a prototype
   and a NEXT line before it can be used here. */
#define RESOLVE(name) ((__typeof__(name) *)resolve((void **)&next_##name, #name))

/* The C library's fortified headers route open calls here when the flags are not known at compile
   time. The prototypes give NEXT and RESOLVE a type to work with. */
extern int __open_2(const char *, int);
extern int __open64_2(const char *, int);
extern int __openat_2(int, const char *, int);
extern int __openat64_2(int, const char *, int);
NEXT(__open_2);
NEXT(__open64_2);
NEXT(__openat_2);
NEXT(__openat64_2);

/* Writes the records. A plain write call would enter the wrapper defined below. */
static ssize_t raw_write(int fd, const void *buf, size_t len)
{
    return syscall(SYS_write, fd, buf, len);
}

/* Used for the model's own files, so that opening them does not run through the open wrappers and
   their device lookup. */
static int raw_open(const char *path, int flags, int mode)
{
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode);
}

static void raw_close(int fd)
{
    syscall(SYS_close, fd);
}

/* ------------------------------------------------------------------ the devices */

const char *env_or(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value && *value ? value : fallback;
}

/* The user area and the two boot partitions, looked up once per process: the board's device
 * nodes stay where they are for its whole run. */
static void know_devices(void)
{
    if (devices_known)
        return;
    const char *user = env_or("EMMC_MODEL_DEVICE", "/dev/mmcblk0");
    for (int n = 0; n < DEVICES; ++n) {
        struct device *d = &devices[n];
        /* For user area "/dev/mmcblk0", entry 1 becomes "/dev/mmcblk0boot0" and entry 2
           "/dev/mmcblk0boot1". */
        if (n == USER_AREA)
            snprintf(d->path, sizeof d->path, "%s", user);
        else
            snprintf(d->path, sizeof d->path, "%sboot%d", user, n - 1);
        /* "/dev/mmcblk0boot1" gives the name "mmcblk0boot1"; a path without a slash is taken
           whole. */
        const char *base = strrchr(d->path, '/');
        const char *name = base ? base + 1 : d->path;
        const size_t name_len = strnlen(name, sizeof d->name - 1);
        memcpy(d->name, name, name_len);
        d->name[name_len] = '\0';
        struct stat64 st;
        /* An entry that is missing, or neither a plain file nor a block device, keeps present at
           0. It is not looked up again, since devices_known is set after the loop. */
        if (stat64(d->path, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
            continue;
        d->present = 1;
        d->is_block = S_ISBLK(st.st_mode);
        d->rdev = st.st_rdev;
        d->dev = st.st_dev;
        d->ino = st.st_ino;
    }
    devices_known = 1;
}

static int device_of_stat(const struct stat64 *st)
{
    know_devices();
    for (int n = 0; n < DEVICES; ++n) {
        const struct device *d = &devices[n];
        if (!d->present)
            continue;
        /* The kind of file must match as well as the numbers. Comparing identities instead of
           paths also catches symbolic links and second nodes of the same device. */
        if (d->is_block ? S_ISBLK(st->st_mode) && st->st_rdev == d->rdev
                        : S_ISREG(st->st_mode) && st->st_dev == d->dev && st->st_ino == d->ino)
            return n;
    }
    return -1;
}

/* Which device `fd` is (0 user area, 1 boot0, 2 boot1), or -1; its stat in `st`. */
static int device_of_fd(int fd, struct stat64 *st)
{
    /* This runs ahead of each wrapped write, also on unrelated files, so a failing fstat must not
       disturb the errno the program sees. */
    const int saved = errno;
    int n = -1;
    /* Pipes, sockets and terminals are dropped here, before the device table is needed. */
    if (fstat64(fd, st) == 0 && (S_ISREG(st->st_mode) || S_ISBLK(st->st_mode)))
        n = device_of_stat(st);
    errno = saved;
    return n;
}

static int device_of_path(int dirfd, const char *path)
{
    const int saved = errno;
    struct stat64 st;
    int n = -1;
    /* Flags 0 make fstatat follow symbolic links, so a link to a device counts as the device, just
       as it would for open. */
    if (path && fstatat64(dirfd, path, &st, 0) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        n = device_of_stat(&st);
    errno = saved;
    return n;
}

/* A plain file's size comes from the stat, a block device's from the kernel. If that request fails
   the size is 0, and judge then refuses any write that is not empty. */
static uint64_t device_size(int fd, const struct stat64 *st)
{
    if (!S_ISBLK(st->st_mode))
        return (uint64_t)st->st_size;
    uint64_t bytes = 0;
    return storage_real_ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? bytes : 0;
}

/* Whether /sys/block/NAME/force_ro of a boot partition holds 1. */
static int force_ro_holds(int n)
{
    /* Only the boot partitions have a force_ro node in the model; the user area is guarded by
       write-protect groups instead. */
    if (n == USER_AREA)
        return 0;
    char path[PATH_MAX + 64];
    snprintf(path, sizeof path, "%s/%s/force_ro", env_or("EMMC_MODEL_SYS_BLOCK", "/sys/block"),
             devices[n].name);
    const int fd = raw_open(path, O_RDONLY, 0);
    /* A node that is missing or unreadable counts as not set, so the partition takes writes. */
    if (fd < 0)
        return 0;
    char text[8] = {0};
    /* One byte less than the array is read, which leaves the closing zero in place. */
    const ssize_t got = syscall(SYS_read, fd, text, sizeof text - 1);
    raw_close(fd);
    if (got <= 0)
        return 0;
    const char *at = text;
    while (*at == ' ' || *at == '\t')
        ++at;
    return *at == '1';
}

/* ------------------------------------------------------------------ records */

static char prog[32];

static const char *program_name(void)
{
    /* The name is read once and kept in prog. A program started by exec begins with an empty prog
       and reads its own. */
    if (prog[0])
        return prog;
    const int fd = raw_open("/proc/self/comm", O_RDONLY, 0);
    ssize_t got = fd >= 0 ? syscall(SYS_read, fd, prog, sizeof prog - 1) : -1;
    if (fd >= 0)
        raw_close(fd);
    if (got <= 0)
        got = snprintf(prog, sizeof prog, "?");
    /* At most 31 bytes were read, so the terminator fits. The kernel ends the name with a newline,
       which is cut off next. */
    prog[got] = '\0';
    char *newline = strchr(prog, '\n');
    if (newline)
        *newline = '\0';
    /* The name goes into JSON strings: keep it plain. */
    for (char *c = prog; *c; ++c)
        if (*c == '"' || *c == '\\' || (unsigned char)*c < 0x20)
            *c = '_';
    return prog;
}

/* A growing text buffer for one record. It starts zeroed; len leaves out the closing zero, and
   whoever builds the record frees data. */
struct buffer {
    char *data;
    size_t len;
    size_t cap;
};

/* Appends formatted text. With no memory yet, the first pass only measures and the second prints.
   If memory runs out the piece is dropped and what was there before stays. */
static void put(struct buffer *b, const char *fmt, ...)
{
    for (;;) {
        va_list args;
        /* vsnprintf uses up the argument list, so each pass has to start it afresh. */
        va_start(args, fmt);
        const size_t room = b->cap - b->len;
        const int n = vsnprintf(b->data ? b->data + b->len : NULL, b->data ? room : 0, fmt, args);
        va_end(args);
        if (n < 0)
            return;
        /* n leaves out the closing zero, so it must be strictly less than the room; otherwise the
           text was cut and is printed again after growing. */
        if (b->data && (size_t)n < room) {
            b->len += (size_t)n;
            return;
        }
        /* A piece of 100 characters in an empty buffer asks for (0 + 100 + 1) * 2 = 202 bytes.
           Doubling keeps later pieces from reallocating each time. */
        const size_t cap = (b->cap + (size_t)n + 1) * 2;
        char *grown = realloc(b->data, cap);
        if (!grown)
            return;
        b->data = grown;
        b->cap = cap;
    }
}

/* Encodes the first len bytes of the iovec as one stream: acc and held live across elements, so a
   group of three bytes may begin in one element and end in the next. */
static void put_base64(struct buffer *b, const struct iovec *iov, int count, size_t len)
{
    static const char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    /* Each started group of 3 bytes takes 4 characters, plus one for the closing zero: 4 bytes
       need 8 + 1. Reserving it all here is what allows the unchecked stores below. */
    const size_t need = b->len + (len + 2) / 3 * 4 + 1;
    if (need > b->cap) {
        char *grown = realloc(b->data, need * 2);
        if (!grown)
            return;
        b->data = grown;
        b->cap = need * 2;
    }
    unsigned acc = 0;
    int held = 0;
    size_t left = len;
    for (int i = 0; i < count && left; ++i) {
        const unsigned char *at = iov[i].iov_base;
        for (size_t k = 0; k < iov[i].iov_len && left; ++k, --left) {
            acc = (acc << 8) | at[k];
            /* Three bytes make 24 bits, sent out as four 6-bit indexes: the bytes of "Man" become
               "TWFu". */
            if (++held == 3) {
                b->data[b->len++] = table[(acc >> 18) & 63];
                b->data[b->len++] = table[(acc >> 12) & 63];
                b->data[b->len++] = table[(acc >> 6) & 63];
                b->data[b->len++] = table[acc & 63];
                acc = 0;
                held = 0;
            }
        }
    }
    /* One byte left over is moved to the top of the 24 bits and gives two characters and two pads:
       "M" becomes "TQ==". Two bytes give three characters and one pad: "Ma" becomes "TWE=". */
    if (held == 1) {
        acc <<= 16;
        b->data[b->len++] = table[(acc >> 18) & 63];
        b->data[b->len++] = table[(acc >> 12) & 63];
        b->data[b->len++] = '=';
        b->data[b->len++] = '=';
    } else if (held == 2) {
        acc <<= 8;
        b->data[b->len++] = table[(acc >> 18) & 63];
        b->data[b->len++] = table[(acc >> 12) & 63];
        b->data[b->len++] = table[(acc >> 6) & 63];
        b->data[b->len++] = '=';
    }
    b->data[b->len] = '\0';
}

static void append_line(const char *path, struct buffer *b)
{
    if (!path || !b->data)
        return;
    /* The newline joins the buffer first, so the record goes out in a single write and O_APPEND
       places it at the end of a file that other processes append to as well. */
    put(b, "\n");
    const int fd = raw_open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0)
        return;
    if (raw_write(fd, b->data, b->len) < 0) {
        /* nothing more to report it to */
    }
    raw_close(fd);
}

/* Whether a written range overlaps one named by EMMC_MODEL_JOURNAL_DATA:
 * "DEV:OFFSET:LENGTH,..." with LENGTH "-" for the rest of the device. */
static int wants_data(const char *name, uint64_t off, uint64_t len)
{
    const char *ranges = getenv("EMMC_MODEL_JOURNAL_DATA");
    if (!ranges || !len)
        return 0;
    const size_t name_len = strlen(name);
    for (const char *at = ranges; *at;) {
        const char *end = strchr(at, ',');
        const size_t item = end ? (size_t)(end - at) : strlen(at);
        /* The colon has to follow the name directly, so a range for "mmcblk0" does not match an
           item for "mmcblk0boot0" or the other way round. */
        if (item > name_len && strncmp(at, name, name_len) == 0 && at[name_len] == ':') {
            char *rest = NULL;
            /* Base 0 accepts decimal as well as 0x numbers, and rest is left at the colon before
               LENGTH. */
            const uint64_t start = strtoull(at + name_len + 1, &rest, 0);
            const int to_end = rest && rest[0] == ':' && rest[1] == '-';
            const uint64_t length = rest && *rest == ':' && !to_end ? strtoull(rest + 1, NULL, 0) : 0;
            /* Both ranges exclude their end. For "mmcblk0:512:512", a write of 512 bytes at 0 ends
               at 512 and does not match, while 100 bytes at 1000 do, since 1100 > 512 and 1000 <
               1024. */
            if (off + len > start && (to_end || off < start + length))
                return 1;
        }
        /* Steps over the comma if there is one; after the last item this lands on the closing zero
           and ends the loop. */
        at += item + (end ? 1 : 0);
    }
    return 0;
}

/* The journal's lock, held from before a call reaches the kernel until its record is written,
 * with the record counter in it: -1 without a journal. */
static int journal_lock(void)
{
    if (!getenv("EMMC_MODEL_STORAGE_JOURNAL"))
        return -1;
    /* The journal needs the counter file too: without it the result is -1 and the record functions
       skip the journal. */
    const char *counter = getenv("EMMC_MODEL_STORAGE_COUNTER");
    const int fd = counter ? raw_open(counter, O_RDWR | O_CREAT, 0644) : -1;
    if (fd < 0)
        return -1;
    /* A signal may interrupt the wait, which is then taken up again. Each call opens the counter
       anew, and flock belongs to the open file, so threads of one process exclude each other as
       well. */
    while (syscall(SYS_flock, fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    return fd;
}

/* Takes the next number from the counter file and stores its successor. The caller must hold the
   lock, or two processes could read the same number. */
static uint64_t next_record(int lock)
{
    uint64_t n = 0;
    /* A new, empty counter file gives a short read, so numbering starts at 0. */
    if (pread64(lock, &n, sizeof n, 0) != sizeof n)
        n = 0;
    const uint64_t next = n + 1;
    /* The next pwrite64 is called directly; going through the wrapper would check the counter file
       against the devices for nothing. */
    if (RESOLVE(pwrite64)(lock, &next, sizeof next, 0) != sizeof next) {
        /* the next record repeats the number */
    }
    return n;
}

static void journal_unlock(int lock)
{
    if (lock >= 0)
        raw_close(lock); /* releases the lock */
}

static void record_flush(int lock, const char *dev, const char *how)
{
    /* The check comes before next_record, which needs a valid descriptor. */
    if (lock < 0)
        return;
    struct buffer b = {0};
    put(&b, "{\"n\":%llu,\"pid\":%d,\"prog\":\"%s\",\"op\":\"flush\",\"dev\":\"%s\",\"how\":\"%s\"}",
        (unsigned long long)next_record(lock), (int)getpid(), program_name(), dev, how);
    append_line(getenv("EMMC_MODEL_STORAGE_JOURNAL"), &b);
    free(b.data);
}

/* ------------------------------------------------------------------ judging a write */

struct verdict {
    size_t allowed;     /* bytes the device takes */
    int error;          /* errno of the refusal of the rest, 0 when all is taken */
    /* Printed into a JSON string without escaping, so the texts judge puts here must stay free of
       quotes and backslashes. */
    char reason[128];
};

/* Decides how much of a write the device takes, without writing. force_ro comes first and refuses
   even an empty write; the size then cuts the length, and write protection may cut further what
   remains. */
static struct verdict judge(int n, int fd, const struct stat64 *st, uint64_t off, size_t len)
{
    struct verdict v = {len, 0, ""};
    if (force_ro_holds(n)) {
        v.allowed = 0;
        v.error = EPERM;
        snprintf(v.reason, sizeof v.reason, "force_ro holds 1");
        return v;
    }
    if (len == 0)
        return v;
    const uint64_t size = device_size(fd, st);
    /* Nothing fits, so the group check below is not needed. */
    if (off >= size) {
        v.allowed = 0;
        v.error = ENOSPC;
        snprintf(v.reason, sizeof v.reason, "past the end of the device (%llu bytes)",
                 (unsigned long long)size);
        return v;
    }
    /* On a device of 1048576 bytes, 1024 bytes at 1048064 are cut to 512. The error stays in the
       verdict for the part that did not fit. */
    if (off + len > size) {
        v.allowed = (size_t)(size - off);
        v.error = ENOSPC;
        snprintf(v.reason, sizeof v.reason, "past the end of the device (%llu bytes)",
                 (unsigned long long)size);
    }
    /* Only the part that fits is checked. A protected group found there begins before the end of
       the device, so its EIO rightly replaces an ENOSPC set above. */
    if (n == USER_AREA && card_wp_path() && v.allowed) {
        const uint64_t group_bytes = (uint64_t)card_current_wp_group_sectors() * SECTOR;
        int kind = WP_NONE;
        /* The search takes an inclusive range, hence the - 1: a write that ends exactly on a group
           border does not touch the following group. */
        const int64_t hit = card_wp_first_protected(off / group_bytes,
                                                    (off + v.allowed - 1) / group_bytes, &kind);
        if (hit >= 0) {
            const uint64_t start = (uint64_t)hit * group_bytes;
            /* With groups of 524288 bytes and group 1 protected, 8192 bytes at 520192 keep 524288
               - 520192 = 4096 bytes. If the write begins inside the protected group, nothing is
               left. */
            v.allowed = start > off ? (size_t)(start - off) : 0;
            v.error = EIO;
            snprintf(v.reason, sizeof v.reason, "write-protected group %lld (%s)", (long long)hit,
                     card_wp_kind_name(kind));
        }
    }
    return v;
}

/* Writes up to three records: one for a refused or cut write, which needs no journal lock, one for
   the journal, and a flush record for a synchronous write. */
static void record_write(int lock, int n, uint64_t off, size_t len, ssize_t done, int error,
                         const char *reason, int sync, const struct iovec *iov, int count)
{
    const size_t taken = done > 0 ? (size_t)done : 0;
    if (error || taken < len) {
        struct buffer b = {0};
        /* Without a reason from judge the failure came from the kernel, and its errno supplies the
           text. */
        const char *why = reason && *reason ? reason : strerror(error);
        put(&b, "{\"pid\":%d,\"prog\":\"%s\",\"dev\":\"%s\",\"off\":%llu,\"len\":%zu,\"done\":%zu,"
                "\"errno\":%d,\"reason\":\"%s\"}",
            (int)getpid(), program_name(), devices[n].name, (unsigned long long)off, len, taken,
            error, why);
        append_line(getenv("EMMC_MODEL_REFUSED"), &b);
        free(b.data);
    }
    if (lock < 0)
        return;
    struct buffer b = {0};
    put(&b, "{\"n\":%llu,\"pid\":%d,\"prog\":\"%s\",\"op\":\"write\",\"dev\":\"%s\",\"off\":%llu,"
            "\"len\":%zu,\"done\":%zu,\"errno\":%d,\"sync\":%s",
        (unsigned long long)next_record(lock), (int)getpid(), program_name(), devices[n].name,
        (unsigned long long)off, len, taken, error, sync ? "true" : "false");
    /* Only bytes that were really written are stored, so a cut write carries just its first part. */
    if (taken && wants_data(devices[n].name, off, taken)) {
        put(&b, ",\"data\":\"");
        put_base64(&b, iov, count, taken);
        put(&b, "\"");
    }
    put(&b, "}");
    append_line(getenv("EMMC_MODEL_STORAGE_JOURNAL"), &b);
    free(b.data);
    /* A synchronous write is a flush point too. It gets a number of its own, directly after the
       write's, because the same lock is still held. */
    if (sync && taken)
        record_flush(lock, devices[n].name, "o_sync");
}

/* A write of `iov` at `off` (or at the descriptor's position when `positioned` is 0) on
 * device `n`: judged, cut to what the device takes, passed on by `pass`, recorded. */
typedef ssize_t (*pass_fn)(int fd, const struct iovec *iov, int count, off64_t off, void *ctx);

/* The common path of the write wrappers. The lock is held from finding the offset to writing the
   record, so journal order is the order of the writes. The result follows write: a cut write
   returns its shorter count, and only a write of which nothing was taken returns -1. */
static ssize_t model_write(int n, int fd, const struct stat64 *st, const struct iovec *iov,
                           int count, int positioned, off64_t at, pass_fn pass, void *ctx)
{
    size_t len = 0;
    for (int i = 0; i < count; ++i)
        len += iov[i].iov_len;
    const int flags = fcntl(fd, F_GETFL);
    const int sync = flags >= 0 && (flags & (O_SYNC | O_DSYNC)) != 0;
    const int lock = journal_lock();
    uint64_t off = (uint64_t)at;
    /* With O_APPEND the kernel writes at the end whatever the position is, so the size is the
       offset to judge. For a device of fixed size that means no room is left. */
    if (!positioned) {
        const off64_t pos = (flags >= 0 && (flags & O_APPEND)) ? (off64_t)device_size(fd, st)
                                                               : lseek64(fd, 0, SEEK_CUR);
        off = pos < 0 ? 0 : (uint64_t)pos;
    }
    const struct verdict v = judge(n, fd, st, off, len);
    ssize_t done;
    int error = v.error;
    /* The refusal never reaches the kernel. An empty write that was not refused has no error and
       is passed on below, with no elements. */
    if (v.allowed == 0 && v.error) {
        done = -1;
    } else {
        /* The iovec cut to what the device takes. */
        struct iovec cut[IOV_MAX];
        int cut_count = 0;
        size_t left = v.allowed;
        /* Elements of 4096 and 4096 bytes with 5000 allowed become 4096 and 904. The caller's
           array is left alone; only the copy is shortened. */
        for (int i = 0; i < count && cut_count < IOV_MAX && left; ++i) {
            cut[cut_count].iov_base = iov[i].iov_base;
            cut[cut_count].iov_len = iov[i].iov_len < left ? iov[i].iov_len : left;
            left -= cut[cut_count++].iov_len;
        }
        done = pass(fd, cut, cut_count, (off64_t)off, ctx);
        if (done < 0)
            error = errno;
        else if ((size_t)done == len)
            error = 0;
    }
    /* A complete write is recorded without an error. If the kernel failed with an error other than
       the one judge foresaw, judge's reason does not apply and is left out. */
    record_write(lock, n, off, len, done, done < 0 || (size_t)done < len ? error : 0,
                 done < 0 && error != v.error ? NULL : v.reason, sync, iov, count);
    /* Unlocking closes a descriptor and may change errno, so errno is set afterwards. */
    journal_unlock(lock);
    if (done < 0)
        errno = error;
    return done;
}

/* Moves the descriptor's own position, as the caller expects of write and writev. A single element
   goes out as a plain write; more than one, or none, as writev. */
static ssize_t pass_write(int fd, const struct iovec *iov, int count, off64_t off, void *ctx)
{
    (void)off;
    (void)ctx;
    return count == 1 ? RESOLVE(write)(fd, iov[0].iov_base, iov[0].iov_len)
                      : RESOLVE(writev)(fd, iov, count);
}

/* The positioned counterpart: it writes at the given offset and leaves the descriptor's position
   alone. */
static ssize_t pass_pwrite(int fd, const struct iovec *iov, int count, off64_t off, void *ctx)
{
    (void)ctx;
    return count == 1 ? RESOLVE(pwrite64)(fd, iov[0].iov_base, iov[0].iov_len, off)
                      : RESOLVE(pwritev64)(fd, iov, count, off);
}

/* ctx points to the caller's flags, a parameter of pwritev64v2 that lives until model_write
   returns. */
static ssize_t pass_pwritev2(int fd, const struct iovec *iov, int count, off64_t off, void *ctx)
{
    return RESOLVE(pwritev64v2)(fd, iov, count, off, *(int *)ctx);
}

/* ------------------------------------------------------------------ writes */

ssize_t write(int fd, const void *buf, size_t len)
{
    struct stat64 st;
    const int n = device_of_fd(fd, &st);
    if (n < 0)
        return RESOLVE(write)(fd, buf, len);
    /* struct iovec has no const pointer, so the cast is needed; the data is only read. */
    const struct iovec one = {(void *)buf, len};
    return model_write(n, fd, &st, &one, 1, 0, 0, pass_write, NULL);
}

ssize_t pwrite64(int fd, const void *buf, size_t len, off64_t off)
{
    struct stat64 st;
    const int n = device_of_fd(fd, &st);
    /* A negative offset is left for the kernel to refuse, before it could turn into a huge
       unsigned one in model_write. */
    if (n < 0 || off < 0)
        return RESOLVE(pwrite64)(fd, buf, len, off);
    const struct iovec one = {(void *)buf, len};
    return model_write(n, fd, &st, &one, 1, 1, off, pass_pwrite, NULL);
}

ssize_t pwrite(int fd, const void *buf, size_t len, off_t off)
{
    /* Calls the wrapper above, not the C library, so both names are judged and recorded alike. */
    return pwrite64(fd, buf, len, off);
}

ssize_t writev(int fd, const struct iovec *iov, int count)
{
    struct stat64 st;
    const int n = device_of_fd(fd, &st);
    /* A count out of range goes to the kernel for its usual error. model_write relies on this
       limit, since its cut array holds IOV_MAX elements. */
    if (n < 0 || count <= 0 || count > IOV_MAX)
        return RESOLVE(writev)(fd, iov, count);
    return model_write(n, fd, &st, iov, count, 0, 0, pass_write, NULL);
}

ssize_t pwritev64(int fd, const struct iovec *iov, int count, off64_t off)
{
    struct stat64 st;
    const int n = device_of_fd(fd, &st);
    if (n < 0 || off < 0 || count <= 0 || count > IOV_MAX)
        return RESOLVE(pwritev64)(fd, iov, count, off);
    return model_write(n, fd, &st, iov, count, 1, off, pass_pwrite, NULL);
}

ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t off)
{
    return pwritev64(fd, iov, count, off);
}

ssize_t pwritev64v2(int fd, const struct iovec *iov, int count, off64_t off, int flags)
{
    struct stat64 st;
    const int n = device_of_fd(fd, &st);
    /* Negative offsets are not sent away here as in pwritev64, because this call gives -1 a
       meaning of its own. */
    if (n < 0 || count <= 0 || count > IOV_MAX)
        return RESOLVE(pwritev64v2)(fd, iov, count, off, flags);
    /* off -1: at the descriptor's position. */
    return model_write(n, fd, &st, iov, count, off >= 0, off, pass_pwritev2, &flags);
}

ssize_t pwritev2(int fd, const struct iovec *iov, int count, off_t off, int flags)
{
    return pwritev64v2(fd, iov, count, off, flags);
}

/* ------------------------------------------------------------------ flush points */

static int model_flush(int fd, const char *how, int (*real)(int))
{
    struct stat64 st;
    const int n = device_of_fd(fd, &st);
    if (n < 0)
        return real(fd);
    const int lock = journal_lock();
    const int result = real(fd);
    /* Recording and unlocking make system calls of their own, so the errno of the flush is kept
       and put back. */
    const int saved = errno;
    if (result == 0)
        record_flush(lock, devices[n].name, how);
    journal_unlock(lock);
    errno = saved;
    return result;
}

int fsync(int fd)
{
    return model_flush(fd, "fsync", RESOLVE(fsync));
}

int fdatasync(int fd)
{
    return model_flush(fd, "fdatasync", RESOLVE(fdatasync));
}

void sync(void)
{
    const int lock = journal_lock();
    RESOLVE(sync)();
    /* "*" stands for all devices. sync returns nothing, so its record is not tied to a result. */
    record_flush(lock, "*", "sync");
    journal_unlock(lock);
}

int syncfs(int fd)
{
    const int lock = journal_lock();
    const int result = RESOLVE(syncfs)(fd);
    const int saved = errno;
    if (result == 0)
        record_flush(lock, "*", "syncfs");
    journal_unlock(lock);
    errno = saved;
    return result;
}

/* Calls the next fsync, not the wrapper, which would try to take the journal lock a second time
   and add a record of its own. */
static int plain_flush(int fd)
{
    return RESOLVE(fsync)(fd);
}

/* Called by ioctl in emmc_model.c. When handled is 0 nothing was done or recorded, and the caller
   has to pass the request on itself. */
int storage_blkflsbuf(int fd, unsigned long request, void *arg, int *handled)
{
    struct stat64 st;
    const int n = device_of_fd(fd, &st);
    *handled = n >= 0;
    if (n < 0)
        return 0;
    const int lock = journal_lock();
    /* A device that is a plain file has no buffers of its own: its flush is fsync. */
    const int result = S_ISBLK(st.st_mode) ? storage_real_ioctl(fd, request, arg) : plain_flush(fd);
    const int saved = errno;
    if (result == 0)
        record_flush(lock, devices[n].name, "blkflsbuf");
    journal_unlock(lock);
    errno = saved;
    return result;
}

/* ------------------------------------------------------------------ sizes stay fixed */

int ftruncate64(int fd, off64_t len)
{
    struct stat64 st;
    const int n = device_of_fd(fd, &st);
    /* A block device refuses (EINVAL, from the kernel); a device that is a plain file keeps
     * its size, as if the program had not asked. */
    if (n >= 0 && S_ISREG(st.st_mode))
        return 0;
    return RESOLVE(ftruncate64)(fd, len);
}

int ftruncate(int fd, off_t len)
{
    return ftruncate64(fd, len);
}

int truncate64(const char *path, off64_t len)
{
    const int n = device_of_path(AT_FDCWD, path);
    /* Only devices that are plain files are shielded; for a block device the kernel gives its own
       answer. */
    if (n >= 0 && !devices[n].is_block)
        return 0;
    return RESOLVE(truncate64)(path, len);
}

int truncate(const char *path, off_t len)
{
    return truncate64(path, len);
}

int fallocate64(int fd, int mode, off64_t off, off64_t len)
{
    struct stat64 st;
    const int n = device_of_fd(fd, &st);
    if (n < 0 || !S_ISREG(st.st_mode))
        return RESOLVE(fallocate64)(fd, mode, off, len);
    /* As a block device: only zeroing or punching inside the device. */
    if (!(mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))) {
        errno = EOPNOTSUPP;
        return -1;
    }
    /* The sum is formed unsigned, after the sign checks, so it cannot wrap. In a file of 1048576
       bytes, 1024 bytes at 1048064 reach past the end and give EINVAL. */
    if (off < 0 || len <= 0 || (uint64_t)off + (uint64_t)len > (uint64_t)st.st_size) {
        errno = EINVAL;
        return -1;
    }
    /* Punching a hole is accepted by the kernel only together with KEEP_SIZE, so a caller that
       left it out gets it here. */
    return RESOLVE(fallocate64)(fd, mode | FALLOC_FL_KEEP_SIZE, off, len);
}

int fallocate(int fd, int mode, off_t off, off_t len)
{
    return fallocate64(fd, mode, off, len);
}

/* ------------------------------------------------------------------ opens: O_TRUNC */

static int open_flags(int dirfd, const char *path, int flags)
{
    /* The path is looked up only when O_TRUNC is given, so other opens cost no extra stat. Without
       this step, opening a device that is a plain file would empty it. */
    if ((flags & O_TRUNC) && device_of_path(dirfd, path) >= 0)
        return flags & ~O_TRUNC;
    return flags;
}

static int has_mode(int flags)
{
    /* O_TMPFILE consists of several bits, one shared with O_DIRECTORY, so the whole pattern has to
       match. */
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

/* Reads the mode only when the flags say the caller passed one; fetching an absent argument is
   undefined. It is a macro because va_start has to stand in the variadic function itself. */
#define MODE_ARG(flags, mode)                                                                 \
    do {                                                                                      \
        if (has_mode(flags)) {                                                                \
            va_list args;                                                                     \
            va_start(args, flags);                                                            \
            mode = va_arg(args, int);                                                         \
            va_end(args);                                                                     \
        }                                                                                     \
    } while (0)

int open(const char *path, int flags, ...)
{
    int mode = 0;
    MODE_ARG(flags, mode);
    /* The mode is 0 when none was given, and open ignores it without O_CREAT or O_TMPFILE. */
    return RESOLVE(open)(path, open_flags(AT_FDCWD, path, flags), mode);
}

int open64(const char *path, int flags, ...)
{
    int mode = 0;
    MODE_ARG(flags, mode);
    return RESOLVE(open64)(path, open_flags(AT_FDCWD, path, flags), mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    int mode = 0;
    MODE_ARG(flags, mode);
    /* A relative path is looked up from the same dirfd that the open uses, so both refer to the
       same file. */
    return RESOLVE(openat)(dirfd, path, open_flags(dirfd, path, flags), mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    int mode = 0;
    MODE_ARG(flags, mode);
    return RESOLVE(openat64)(dirfd, path, open_flags(dirfd, path, flags), mode);
}

/* This entry point takes no mode: the fortified headers use it for calls with two arguments.
   Unless it is wrapped too, such programs could truncate a device file. */
int __open_2(const char *path, int flags)
{
    return RESOLVE(__open_2)(path, open_flags(AT_FDCWD, path, flags));
}

int __open64_2(const char *path, int flags)
{
    return RESOLVE(__open64_2)(path, open_flags(AT_FDCWD, path, flags));
}

int __openat_2(int dirfd, const char *path, int flags)
{
    return RESOLVE(__openat_2)(dirfd, path, open_flags(dirfd, path, flags));
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    return RESOLVE(__openat64_2)(dirfd, path, open_flags(dirfd, path, flags));
}

int creat(const char *path, mode_t mode)
{
    /* creat implies O_TRUNC, so for a device it becomes the open it stands for, without that flag. */
    if (device_of_path(AT_FDCWD, path) >= 0)
        return RESOLVE(open)(path, O_WRONLY | O_CREAT, mode);
    return RESOLVE(creat)(path, mode);
}

int creat64(const char *path, mode_t mode)
{
    return creat(path, mode);
}
