/* eMMC command model: answers MMC_IOC_CMD on the modelled device, passes every other ioctl on
 * (BLKFLSBUF on the board's devices through the storage model, storage.c).
 * Loaded with LD_PRELOAD; configured by environment variables (see README.md). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/mmc/ioctl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "card.h"
#include "storage.h"

/* Indexes from here on are the read-only properties segment. */
#define EXT_CSD_PROPERTIES 192

#define MMC_SWITCH 6
#define MMC_SEND_EXT_CSD 8
#define MMC_SET_WRITE_PROT 28
#define MMC_CLR_WRITE_PROT 29

/* Values of the access field, bits 24 and 25 of the CMD6 argument, as switch_byte takes it apart. */
#define SWITCH_CMD_SET 0
#define SWITCH_SET_BITS 1
#define SWITCH_CLEAR_BITS 2
#define SWITCH_WRITE_BYTE 3

typedef int (*ioctl_fn)(int, unsigned long, ...);

/* Tells a test that the model is loaded. */
int emmc_model_present(void) { return 1; }

/* RTLD_NEXT finds the definition that follows this library in the search order; a plain call to
   ioctl would come back to the one defined below. */
static ioctl_fn real_ioctl(void)
{
    static ioctl_fn next;
    if (!next)
        next = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    return next;
}

/* Gives storage.c a way to the next ioctl that does not pass through the ioctl of this file, and
   so cannot loop back into storage_blkflsbuf. */
int storage_real_ioctl(int fd, unsigned long request, void *arg)
{
    return real_ioctl()(fd, request, arg);
}

/* Whether `fd` is the modelled device: the same block device, or the same file. */
static int is_modelled(int fd)
{
    struct stat open_st, dev_st;
    if (fstat(fd, &open_st) != 0 || stat(env_or("EMMC_MODEL_DEVICE", "/dev/mmcblk0"), &dev_st) != 0)
        return 0;
    /* Block devices are compared by device number, so two nodes for the same device match.
       Anything else must be the same inode on the same file system. */
    if (S_ISBLK(open_st.st_mode) && S_ISBLK(dev_st.st_mode))
        return open_st.st_rdev == dev_st.st_rdev;
    return open_st.st_dev == dev_st.st_dev && open_st.st_ino == dev_st.st_ino;
}

/* A failure gives 0, which makes write_prot refuse every address, since no sector number is below
   0. */
static uint64_t capacity_sectors(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (real_ioctl()(fd, BLKGETSIZE64, &bytes) != 0)
            return 0;
        return bytes / 512;
    }
    return (uint64_t)st.st_size / 512;
}

/* Commands of `opcode` already in the journal. */
static unsigned journal_count(const char *journal, unsigned opcode)
{
    FILE *in = journal ? fopen(journal, "r") : NULL;
    if (!in)
        return 0;
    char line[512];
    char key[32];
    /* The key must match how journal_line begins its lines. The trailing space keeps opcode 2 from
       also counting "opcode=28". */
    snprintf(key, sizeof key, "opcode=%u ", opcode);
    unsigned count = 0;
    while (fgets(line, sizeof line, in))
        count += strncmp(line, key, strlen(key)) == 0;
    fclose(in);
    return count;
}

/* EMMC_MODEL_FAIL: rules OPCODE or OPCODE:N separated by commas; N counts from 1. */
static int should_fail(unsigned opcode, const char *journal)
{
    const char *rules = getenv("EMMC_MODEL_FAIL");
    if (!rules || !*rules)
        return 0;
    /* strtok_r writes into the string it splits, so it gets a copy and the environment stays
       intact. Rules beyond 255 characters are cut off. */
    char copy[256];
    snprintf(copy, sizeof copy, "%s", rules);
    /* The current command is not in the journal yet, because mmc_command writes its line last;
       hence the + 1. Without a journal the count stays 0 and each command is taken as the first. */
    const unsigned nth = journal_count(journal, opcode) + 1;
    char *save = NULL;
    for (char *rule = strtok_r(copy, ",", &save); rule; rule = strtok_r(NULL, ",", &save)) {
        unsigned rule_opcode = 0;
        unsigned rule_nth = 0;
        const int fields = sscanf(rule, "%u:%u", &rule_opcode, &rule_nth);
        /* With "6,28:2" every CMD6 fails, but only the second CMD28. A rule that does not start
           with a number yields no field and is passed over. */
        if (fields >= 1 && rule_opcode == opcode && (fields == 1 || rule_nth == nth))
            return 1;
    }
    return 0;
}

static int read_ext_csd(uint8_t ext_csd[EXT_CSD_SIZE])
{
    return card_read_ext_csd(ext_csd);
}

static int write_ext_csd_byte(unsigned index, uint8_t value)
{
    const char *path = getenv("EMMC_MODEL_EXT_CSD");
    /* There is no O_CREAT: a missing EXT_CSD file is an error, not a reason to start a new one. */
    const int fd = path ? open(path, O_WRONLY) : -1;
    if (fd < 0)
        return -1;
    const ssize_t n = pwrite(fd, &value, 1, index);
    close(fd);
    return n == 1 ? 0 : -1;
}

static int send_ext_csd(const struct mmc_ioc_cmd *cmd)
{
    uint8_t ext_csd[EXT_CSD_SIZE];
    /* Only a read of exactly one 512-byte block is accepted, which is also what makes the
       fixed-size copy below fit the caller's buffer. */
    if (cmd->write_flag != 0 || cmd->blksz != EXT_CSD_SIZE || cmd->blocks != 1 || !cmd->data_ptr)
        return EINVAL;
    if (read_ext_csd(ext_csd) != 0)
        return EIO;
    memcpy((void *)(uintptr_t)cmd->data_ptr, ext_csd, EXT_CSD_SIZE);
    return 0;
}

static int switch_byte(const struct mmc_ioc_cmd *cmd)
{
    /* Argument 0x03AF0100 splits into access 3 (write byte), index 0xAF = 175 (ERASE_GROUP_DEF)
       and value 1. */
    const unsigned access = (cmd->arg >> 24) & 3;
    const unsigned index = (cmd->arg >> 16) & 0xFF;
    const uint8_t value = (cmd->arg >> 8) & 0xFF;
    uint8_t ext_csd[EXT_CSD_SIZE];
    /* This access changes no byte, so it succeeds without reading the EXT_CSD or checking the
       index. */
    if (access == SWITCH_CMD_SET)
        return 0;
    if (index >= EXT_CSD_PROPERTIES || read_ext_csd(ext_csd) != 0)
        return EIO;
    uint8_t next = value;
    /* Setting 0x04 in a byte that holds 0x01 gives 0x05; clearing 0x04 again gives 0x01. For a
       byte write the value stands as it is. */
    if (access == SWITCH_SET_BITS)
        next = ext_csd[index] | value;
    else if (access == SWITCH_CLEAR_BITS)
        next = ext_csd[index] & (uint8_t)~value;
    return write_ext_csd_byte(index, next) == 0 ? 0 : EIO;
}

/* What CMD28/CMD29 did to the protection state, for the journal. */
struct wp_change {
    /* Stays 0 when the command ended before a group was judged or stored; journal_line then leaves
       out the group and wp fields. */
    int known;
    uint64_t group;
    int kind;
};

/* CMD28 protects the group of the addressed sector with the kind USER_WP selects (permanent
 * before power-on before temporary; a group keeps the strongest kind it has had); CMD29 clears
 * a temporary protection and fails on a power-on or permanent one. */
static int write_prot(int fd, const struct mmc_ioc_cmd *cmd, struct wp_change *change)
{
    /* The argument is a sector number, so it is compared with the capacity in sectors, not bytes. */
    if (cmd->arg >= capacity_sectors(fd))
        return EIO;
    /* Without a protection file the command succeeds but has no effect, and no group appears in
       the journal. */
    if (!card_wp_path())
        return 0;
    uint8_t ext_csd[EXT_CSD_SIZE];
    const int have = read_ext_csd(ext_csd) == 0;
    /* With groups of 16384 sectors, sector 20000 lies in group 1. storage.c derives the group size
       from the same function, so both sides agree on the borders. */
    const uint64_t group = cmd->arg / card_wp_group_sectors(have ? ext_csd : NULL);
    const int current = card_wp_get(group);
    int kind = WP_NONE;
    if (cmd->opcode == MMC_SET_WRITE_PROT) {
        const uint8_t user_wp = have ? ext_csd[EXT_CSD_USER_WP] : 0;
        kind = (user_wp & USER_WP_US_PERM_WP_EN) ? WP_PERMANENT
               : (user_wp & USER_WP_US_PWR_WP_EN) ? WP_POWER_ON
                                                   : WP_TEMPORARY;
        /* Relies on the numeric order of enum wp_kind, where a stronger kind has a larger value. */
        if (current > kind)
            kind = current;
    } else if (current == WP_POWER_ON || current == WP_PERMANENT) {
        /* The change is filled in although the command fails, so that the journal shows which
           protection stood in the way. */
        change->known = 1;
        change->group = group;
        change->kind = current;
        return EIO;
    }
    /* For CMD29 kind is still WP_NONE here, so this one store serves both setting and clearing. */
    if (card_wp_set(group, kind) != 0)
        return EIO;
    change->known = 1;
    change->group = group;
    change->kind = kind;
    return 0;
}

static void journal_line(const char *journal, const struct mmc_ioc_cmd *cmd, int error,
                         const struct wp_change *change)
{
    if (!journal)
        return;
    char line[512];
    /* n is the running length of the line; each further piece is printed at line + n into the
       space left. */
    int n = snprintf(line, sizeof line,
                     "opcode=%u arg=0x%08x write_flag=%d is_acmd=%d flags=0x%x blksz=%u blocks=%u "
                     "data=%s",
                     cmd->opcode, cmd->arg, cmd->write_flag, cmd->is_acmd, cmd->flags, cmd->blksz,
                     cmd->blocks, cmd->data_ptr ? "yes" : "no");
    if (cmd->opcode == MMC_SWITCH)
        n += snprintf(line + n, sizeof line - n, " index=%u value=0x%02x",
                      (cmd->arg >> 16) & 0xFF, (cmd->arg >> 8) & 0xFF);
    if (change->known)
        n += snprintf(line + n, sizeof line - n, " group=%llu wp=%s",
                      (unsigned long long)change->group, card_wp_kind_name(change->kind));
    n += snprintf(line + n, sizeof line - n, " result=%s\n", error ? strerrorname_np(error) : "ok");
    /* O_APPEND together with a single write puts the line at the end of the file even when several
       processes share the journal. */
    const int out = open(journal, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0)
        return;
    if (write(out, line, (size_t)n) < 0) {
        /* nothing more to report it to */
    }
    close(out);
}

static int mmc_command(int fd, struct mmc_ioc_cmd *cmd)
{
    const char *journal = getenv("EMMC_MODEL_JOURNAL");
    struct wp_change change = {0};
    int error;
    /* An injected failure comes before the dispatch, so the command leaves the card's state
       untouched. should_fail must also run before journal_line, or the command would count itself. */
    if (should_fail(cmd->opcode, journal))
        error = EIO;
    else if (cmd->is_acmd)
        error = EINVAL;
    else if (cmd->opcode == MMC_SEND_EXT_CSD)
        error = send_ext_csd(cmd);
    else if (cmd->opcode == MMC_SWITCH)
        error = switch_byte(cmd);
    else if (cmd->opcode == MMC_SET_WRITE_PROT || cmd->opcode == MMC_CLR_WRITE_PROT)
        error = write_prot(fd, cmd, &change);
    else
        error = EINVAL;
    journal_line(journal, cmd, error, &change);
    /* The helpers return a positive errno value or 0; only here does it become the -1 and errno
       that an ioctl caller expects. */
    if (error) {
        errno = error;
        return -1;
    }
    return 0;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    /* The argument is fetched as a pointer whatever the request is, and handed on unchanged to the
       next ioctl. */
    void *arg = va_arg(args, void *);
    va_end(args);
    /* is_modelled calls fstat and stat, which may set errno; the caller should see only what its
       own request did to it. */
    const int saved_errno = errno;
    if (request == MMC_IOC_CMD && arg && is_modelled(fd)) {
        errno = saved_errno;
        return mmc_command(fd, (struct mmc_ioc_cmd *)arg);
    }
    /* When handled stays 0 the descriptor is none of the card's devices, and the request goes on
       to the next ioctl below. */
    if (request == BLKFLSBUF) {
        int handled = 0;
        const int result = storage_blkflsbuf(fd, request, arg, &handled);
        if (handled)
            return result;
    }
    errno = saved_errno;
    return real_ioctl()(fd, request, arg);
}
