/*
 * Identifies the SoC family from a text node and measures the eMMC, then fills the install
 * descriptor with the resulting size and fixed defaults. The device path is shared through
 * pblock_name, which has to be set before the size is asked for. Failures are reported as values,
 * CHIP_UNKNOWN or EMMC_SIZE_UNKNOWN, so callers have to compare against those.
 */
#include "ksv_common/chip.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "ksv_common/log.h"
#include "ksv_common/unique_fd.h"
#include "ksv_common/ksvimgdesc.h"

const char *pblock_name = nullptr;

namespace {

constexpr bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next blank-separated word of `text` from `pos` on, as scanf's %s takes it.
std::string_view next_word(std::string_view text, std::size_t &pos)
{
    while (pos < text.size() && is_blank(text[pos]))
        ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !is_blank(text[pos]))
        ++pos;
    return text.substr(start, pos - start);
}

}  // namespace

unsigned chip_family_from_line(std::string_view line)
{
    // The line is text: nothing after a NUL byte counts.
    line = line.substr(0, line.find('\0'));
    std::size_t pos = 0;
    // The first word is only skipped. A line with a single word leaves the second one empty, which
    // matches no codename and ends in CHIP_UNKNOWN.
    next_word(line, pos);
    const std::string_view second = next_word(line, pos);
    for (const auto &chip : chip_families) {
        if (second.starts_with(chip.codename))
            return chip.id;
    }
    return CHIP_UNKNOWN;
}

unsigned get_chip_name()
{
    return get_chip_name(SOC_FAMILY_NODE);
}

unsigned get_chip_name(const char *family_node)
{
    unique_file stream(std::fopen(family_node, "r"));
    if (!stream) {
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("%s, open failed, fp(%d)\n"), __func__, 0);
        return CHIP_UNKNOWN;
    }
    // fgets stores at most 19 characters and a NUL, so a longer line is cut and the codename has
    // to begin within that part.
    std::array<char, 20> line{};
    if (!std::fgets(line.data(), line.size(), stream.get()))
        return CHIP_UNKNOWN;
    return chip_family_from_line(std::string_view(line.data(), line.size() - 1));
}

emmc_sectors emmc_sectors_from_bytes(std::uint64_t bytes)
{
    // Whole 512-byte sectors only: 1000 bytes give 1. A count of exactly 2^32 - 1 still fits and
    // is not marked as clamped, though it equals EMMC_SIZE_UNKNOWN.
    const std::uint64_t sectors = bytes >> 9;
    if (sectors > EMMC_SIZE_UNKNOWN)
        return {EMMC_SIZE_UNKNOWN, true};
    return {static_cast<std::uint32_t>(sectors), false};
}

std::uint32_t ksv_get_size_emmc()
{
    if (!pblock_name)
        return EMMC_SIZE_UNKNOWN;
    const unique_fd fd(open(pblock_name, O_RDWR | O_SYNC | O_CLOEXEC));
    if (!fd) {
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("open mmc block %s fail\r\n"), pblock_name);
        return EMMC_SIZE_UNKNOWN;
    }

    emmc_sectors size{};
    std::uint64_t bytes = 0;
    unsigned long sectors = 0;  // BLKGETSIZE stores an unsigned long
    if (ioctl(fd.get(), BLKGETSIZE64, &bytes) == 0) {
        size = emmc_sectors_from_bytes(bytes);
    } else if (ioctl(fd.get(), BLKGETSIZE, &sectors) == 0) {
        size = sectors > EMMC_SIZE_UNKNOWN
                   ? emmc_sectors{EMMC_SIZE_UNKNOWN, true}
                   : emmc_sectors{static_cast<std::uint32_t>(sectors), false};
    } else {
        // Neither ioctl (a regular file): the end offset, in 64 bits, with the same clamp.
        const off_t end = lseek(fd.get(), 0, SEEK_END);
        if (end < 0)
            return EMMC_SIZE_UNKNOWN;
        lseek(fd.get(), 0, SEEK_SET);
        size = emmc_sectors_from_bytes(static_cast<std::uint64_t>(end));
    }
    if (size.clamped)
        KSV_LOG(LOG_FAIL,
                KSV_FAIL_TEXT("device has more than 2^32 sectors, can't use all of them"));
    return size.count;
}

void ksv_param_init(ksvimgdesc *pksvimg)
{
    pksvimg->mtdblock_path = EMMC_DEVICE;
    pksvimg->stop_reboot = 0;
    pksvimg->reboot_enable = 1;
    pksvimg->reboot_delay = 5;
    pksvimg->flash_type = FLASH_TYPE_EMMC;
    pksvimg->erase_size = EMMC_ERASE_SIZE;
    // Must come before ksv_get_size_emmc, which returns EMMC_SIZE_UNKNOWN while the path is null.
    pblock_name = EMMC_DEVICE;

    // Widened before the multiplication, which would overflow 32 bits from 4 GiB on. An unknown
    // size becomes 0xFFFFFFFF * 512, just under 2 TiB, not zero.
    pksvimg->flash_size = static_cast<std::uint64_t>(ksv_get_size_emmc()) * 512;
    KSV_LOG(LOG_DEBUG, "pblock_name = %s\n", pblock_name);
    KSV_LOG(LOG_DEBUG, "pksvimg->flash_size = 0x%llx\n",
            static_cast<unsigned long long>(pksvimg->flash_size));
}
