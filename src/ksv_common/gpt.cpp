#include "ksv_common/gpt.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ksv_common/chip.h"
#include "ksv_common/log.h"
#include "ksv_common/unique_fd.h"

static_assert(sizeof(off_t) == 8, "the partition table is read with 64-bit offsets");

namespace {

constexpr std::size_t GPT_ENTRY_START_LBA = 32;
constexpr std::size_t GPT_ENTRY_END_LBA = 40;
constexpr std::size_t GPT_ENTRY_NAME = 56;
constexpr std::uint64_t GPT_LBA_SIZE = 512;
// Blocks from here on have no byte offset within 64 bits.
constexpr std::uint64_t GPT_LBA_LIMIT = std::uint64_t{1} << 55;
// The first block after the entry array: a partition starting before it lies over the table.
constexpr std::uint64_t GPT_FIRST_USABLE_LBA =
    (GPT_ENTRY_ARRAY_OFFSET + GPT_ENTRY_ARRAY_SIZE) / GPT_LBA_SIZE;

std::uint64_t le64_at(std::span<const std::uint8_t> entry, std::size_t at)
{
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;)
        value = (value << 8) | entry[at + i];
    return value;
}

// One UTF-16LE code unit per byte of the name, no terminator.
std::string widen_name(std::string_view name)
{
    std::string wide;
    for (const char c : name) {
        wide.push_back(c);
        wide.push_back('\0');
    }
    return wide;
}

}  // namespace

gpt_lookup gpt_find_partition(std::span<const std::uint8_t> entries, std::string_view name)
{
    if (name.empty() || name.size() > GPT_NAME_UNITS)
        return {gpt_lookup_status::bad_name, 0, 0, 0};
    const std::string wanted = widen_name(name);
    for (std::size_t index = 0; index < GPT_ENTRY_COUNT; ++index) {
        const std::size_t at = index * GPT_ENTRY_SIZE;
        if (entries.size() < at + GPT_ENTRY_SIZE)
            return {gpt_lookup_status::table_ends, index, 0, 0};
        const auto entry = entries.subspan(at, GPT_ENTRY_SIZE);
        if (std::memcmp(entry.data() + GPT_ENTRY_NAME, wanted.data(), wanted.size()) != 0)
            continue;
        const std::uint64_t first = le64_at(entry, GPT_ENTRY_START_LBA);
        const std::uint64_t last = le64_at(entry, GPT_ENTRY_END_LBA);
        // An entry starting inside the table, ending before it starts, or past 64-bit byte
        // offsets names no range: a copy written there would land on the table or elsewhere.
        if (first < GPT_FIRST_USABLE_LBA || last < first || last >= GPT_LBA_LIMIT)
            return {gpt_lookup_status::bad_range, index, first, last};
        return {gpt_lookup_status::found, index, first * GPT_LBA_SIZE,
                (last - first + 1) * GPT_LBA_SIZE};
    }
    return {gpt_lookup_status::not_found, GPT_ENTRY_COUNT, 0, 0};
}

int get_part_info_from_GPT_table(const char *name, std::uint64_t *offset_out,
                                 std::uint64_t *size_out)
{
    return get_part_info_from_GPT_table(EMMC_DEVICE, name, offset_out, size_out);
}

int get_part_info_from_GPT_table(const char *device, const char *name, std::uint64_t *offset_out,
                                 std::uint64_t *size_out)
{
    if (name == nullptr || offset_out == nullptr || size_out == nullptr)
        return -1;
    KSV_LOG(LOG_DEBUG, "%s\n", name);
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > GPT_NAME_UNITS) {
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("partition name must have 1 to %zu characters [%zu]\r\n"),
                GPT_NAME_UNITS, length);
        return -1;
    }

    const unique_fd fd(::open(device, O_RDWR | O_SYNC));
    if (!fd) {
        std::printf("open mtd block fail [%s]\n", std::strerror(errno));
        return -1;
    }
    if (::lseek(fd.get(), static_cast<off_t>(GPT_ENTRY_ARRAY_OFFSET), SEEK_SET) < 0) {
        // One line, so that the message and its prefix carry the same line number.
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("lseek mtd block fail [%s] [%d]\n"), std::strerror(errno), __LINE__);
        return -1;
    }
    // The whole array at once; what a failed or short read leaves out counts as missing.
    std::array<std::uint8_t, GPT_ENTRY_ARRAY_SIZE> entries{};
    std::size_t got = 0;
    while (got < entries.size()) {
        const ssize_t n = ::read(fd.get(), entries.data() + got, entries.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }

    const gpt_lookup found = gpt_find_partition(std::span(entries.data(), got), name);
    if (found.status == gpt_lookup_status::table_ends) {
        // A device that ends inside the entry array has no valid table.
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("read gpt entry fail\r\n"));
        return -1;
    }
    if (found.status == gpt_lookup_status::bad_range) {
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("partition %s has no valid block range [0x%llx-0x%llx]\r\n"),
                name, static_cast<unsigned long long>(found.offset),
                static_cast<unsigned long long>(found.size));
        return -1;
    }
    if (found.status != gpt_lookup_status::found)
        return -1;
    *offset_out = found.offset;
    *size_out = found.size;
    KSV_LOG(LOG_DEBUG, "offset: 0x%llx, size: 0x%llx\n",
            static_cast<unsigned long long>(*offset_out),
            static_cast<unsigned long long>(*size_out));
    return 0;
}
