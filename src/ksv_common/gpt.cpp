#include "ksv_common/gpt.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ksv_common/log.h"
#include "ksv_common/unique_fd.h"

static_assert(sizeof(off_t) == 8, "the partition table is read with 64-bit offsets");

namespace {

// The entry array at logical block 2: 128 entries of 128 bytes.
constexpr off_t GPT_ENTRY_FIRST = 1024;
constexpr off_t GPT_ENTRY_END = 17408;
constexpr std::size_t GPT_ENTRY_SIZE = 128;
constexpr std::size_t GPT_ENTRY_START_LBA = 32;
constexpr std::size_t GPT_ENTRY_END_LBA = 40;
constexpr std::size_t GPT_ENTRY_NAME = 56;
constexpr std::size_t GPT_NAME_UNITS = 36;
constexpr std::uint64_t GPT_LBA_SIZE = 512;
// Blocks from here on have no byte offset within 64 bits.
constexpr std::uint64_t GPT_LBA_LIMIT = std::uint64_t{1} << 55;
// The first block after the entry array: a partition starting before it lies over the table.
constexpr std::uint64_t GPT_FIRST_USABLE_LBA = GPT_ENTRY_END / GPT_LBA_SIZE;

using gpt_entry = std::array<unsigned char, GPT_ENTRY_SIZE>;

std::uint64_t le64_at(const gpt_entry &entry, std::size_t at)
{
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;)
        value = (value << 8) | entry[at + i];
    return value;
}

// One UTF-16LE code unit per byte of the name, no terminator.
std::string widen_name(const char *name)
{
    std::string wide;
    for (const char *p = name; *p != '\0'; ++p) {
        wide.push_back(*p);
        wide.push_back('\0');
    }
    return wide;
}

}  // namespace

int get_part_info_from_GPT_table(const char *name, std::uint64_t *offset_out,
                                 std::uint64_t *size_out)
{
    return get_part_info_from_GPT_table(GPT_DEVICE, name, offset_out, size_out);
}

int get_part_info_from_GPT_table(const char *device, const char *name, std::uint64_t *offset_out,
                                 std::uint64_t *size_out)
{
    if (name == nullptr || offset_out == nullptr || size_out == nullptr)
        return -1;
    KSV_LOG(LOG_DEBUG, "%s\n", name);
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > GPT_NAME_UNITS) {
        KSV_LOG(LOG_FAIL, "\033[1;31mpartition name must have 1 to %zu characters [%zu]\r\n\033[m",
                GPT_NAME_UNITS, length);
        return -1;
    }
    const std::string wanted = widen_name(name);

    const unique_fd fd(::open(device, O_RDWR | O_SYNC));
    if (!fd) {
        std::printf("open mtd block fail [%s]\n", std::strerror(errno));
        return -1;
    }
    gpt_entry entry{};
    for (off_t at = GPT_ENTRY_FIRST; at < GPT_ENTRY_END; at += GPT_ENTRY_SIZE) {
        if (::lseek(fd.get(), at, SEEK_SET) < 0) {
            // One line, so that the message and its prefix carry the same line number.
            KSV_LOG(LOG_FAIL, "\033[1;31mlseek mtd block fail [%s] [%d]\n\033[m", std::strerror(errno), __LINE__);
            return -1;
        }
        // A device that ends inside the entry array has no valid table.
        if (::read(fd.get(), entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
            KSV_LOG(LOG_FAIL, "\033[1;31mread gpt entry fail\r\n\033[m");
            return -1;
        }
        if (std::memcmp(entry.data() + GPT_ENTRY_NAME, wanted.data(), wanted.size()) != 0)
            continue;
        const std::uint64_t first = le64_at(entry, GPT_ENTRY_START_LBA);
        const std::uint64_t last = le64_at(entry, GPT_ENTRY_END_LBA);
        // An entry starting inside the table, ending before it starts, or past 64-bit byte
        // offsets names no range: a copy written there would land on the table or elsewhere.
        if (first < GPT_FIRST_USABLE_LBA || last < first || last >= GPT_LBA_LIMIT) {
            KSV_LOG(LOG_FAIL, "\033[1;31mpartition %s has no valid block range [0x%llx-0x%llx]\r\n\033[m",
                    name, static_cast<unsigned long long>(first),
                    static_cast<unsigned long long>(last));
            return -1;
        }
        *offset_out = first * GPT_LBA_SIZE;
        *size_out = (last - first + 1) * GPT_LBA_SIZE;
        KSV_LOG(LOG_DEBUG, "offset: 0x%llx, size: 0x%llx\n",
                static_cast<unsigned long long>(*offset_out),
                static_cast<unsigned long long>(*size_out));
        return 0;
    }
    return -1;
}
