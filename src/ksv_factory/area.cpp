// The factory area: where the partition lies, which copy holds the newest data.
#include <array>
#include <cstdio>

#include "ksv_common/command.h"
#include "ksv_common/fileio.h"
#include "ksv_common/gpt.h"
#include "ksv_common/log.h"
#include "ksv_common/unique_fd.h"
#include "ksv_factory/factory.h"

// Finds the factory partition, splits it into two equal halves and selects the half whose copy is
// valid and newest. The results go into factory_store, which the flush code also reads and
// advances, so factory_init has to succeed before a half is read or written. A copy counts only
// when its header and the trailer behind its archive agree.
factory_state factory_store;

namespace {

// What is wrong with the partition as the factory area, for factory_init's refusal.
std::string area_fault_text(factory_area_fault fault, std::uint64_t offset, std::uint64_t length,
                            std::uint32_t erase_size)
{
    const auto start = static_cast<unsigned long long>(offset);
    const auto size = static_cast<unsigned long long>(length);
    switch (fault) {
    case factory_area_fault::above_4g:
        return format_text("factory partition at 0x%llx, 0x%llx bytes, does not lie below 4 GiB",
                           start, size);
    case factory_area_fault::start_not_aligned:
        return format_text("factory partition at 0x%llx does not start on a block of %u bytes",
                           start, erase_size);
    case factory_area_fault::half_not_aligned:
        return format_text(
            "half of the factory partition (0x%llx bytes) is not a multiple of the block size %u",
            size >> 1, erase_size);
    case factory_area_fault::none:
        break;
    }
    return {};
}

// Reads one copy's header and, when it passes the name test, its trailer.
bool read_copy(const char *device, std::uint32_t base, factory_header &header)
{
    // The name test comes before the size field is used: in a block that is no copy header, that
    // field would point anywhere.
    if (ksv_file_to_ptr(device, base, header.data(), FACTORY_HEADER_SIZE) < 0 ||
        !factory_name_ok(header))
        return false;
    factory_header trailer;
    // The trailer directly follows the archive: with base 0x400000 and a tarsize of 10240 (0x2800)
    // it is read at 0x402800.
    const std::uint32_t at = base + factory_get_le32(header, FACTORY_TARSIZE_OFFSET);
    if (ksv_file_to_ptr(device, at, trailer.data(), FACTORY_HEADER_SIZE) < 0)
        return false;
    // A flush writes the trailer last, so a copy cut off midway normally fails this comparison.
    return factory_copy_valid(header, &trailer);
}

}  // namespace

// Returns -1 both when the partition is missing and when it cannot be used; only the second case
// sets `unusable`, which lets a caller tell them apart. factory_inited is set only once everything
// has succeeded.
int factory_init(const char *dir, ksvimgdesc *pksvimg)
{
    // A null `dir` is only logged; it falls back to FACTORY_DEFAULT_DIR below, as an empty one
    // does.
    if (!dir)
        KSV_LOG(LOG_DEBUG, "dir is NULL\r\n");
    if (pksvimg->erase_size == 0)
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("factory erase size not initialized!!!"));

    factory_store.gdev = factory_device(pksvimg);
    KSV_LOG(LOG_DEBUG, "gdev = %s\n", factory_store.gdev.c_str());
    KSV_LOG(LOG_DEBUG, "pksvimg->mtdblock_path = %s\n", factory_store.gdev.c_str());

    // Cleared first, so that a reason left by an earlier call is not taken for this one's.
    factory_store.unusable = factory_unusable::none;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    if (get_part_info_from_GPT_table(FACTORY_PARTITION, &offset, &length) < 0) {
        KSV_LOG(LOG_DEBUG, "factory partition not found\r\n");
        return -1;
    }
    // Offsets of the store are 32-bit and its transfers are whole blocks.
    const factory_area_fault fault = factory_check_area(offset, length, pksvimg->erase_size);
    if (fault != factory_area_fault::none) {
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("%s, refused\r\n"),
                area_fault_text(fault, offset, length, pksvimg->erase_size).c_str());
        factory_store.unusable = factory_unusable::area_refused;
        return -1;
    }
    // The cast loses nothing, because the area check has refused a partition that does not lie
    // below 4 GiB.
    factory_store.gfactory_start = static_cast<std::uint32_t>(offset);

    factory_store.factory_dir = dir && *dir ? dir : FACTORY_DEFAULT_DIR;
    if (KSV_COMMAND(format_text("mkdir -p %s", shell_word(factory_store.factory_dir).c_str()), 0) <
        0) {
        KSV_LOG(LOG_DEBUG, "factory_init fail\r\n");
        factory_store.unusable = factory_unusable::no_directory;
        return -1;
    }

    // One half holds one copy: a length of 0x800000 gives 0x400000, so copy 1 starts 0x400000
    // bytes after copy 0.
    const std::uint32_t half = static_cast<std::uint32_t>(length) >> 1;
    pksvimg->factory_start = factory_store.gfactory_start;
    factory_store.gfactory_size = factory_store.gfactory_block_size = half;
    pksvimg->factory_size = half;

    KSV_LOG(LOG_DEBUG, "gfactory_start = 0x%x\n", factory_store.gfactory_start);
    KSV_LOG(LOG_DEBUG, "gfactory_block_size = 0x%x\n", factory_store.gfactory_block_size);
    KSV_LOG(LOG_DEBUG, "gfactory_size = 0x%x\n", factory_store.gfactory_size);
    KSV_LOG(LOG_DEBUG, "factory_start = 0x%x\n", pksvimg->factory_start);
    KSV_LOG(LOG_DEBUG, "factory_size = 0x%x\n", pksvimg->factory_size);

    // Needs the start and block size stored above, since both header positions are computed from
    // them.
    factory_find_latest_update(factory_store.gdev.c_str());
    factory_store.factory_inited = true;
    return 0;
}

// With no valid copy, current_pp becomes FACTORY_NO_COPY while seq_num and tarsize keep their
// earlier values. In a fresh store seq_num is 0, so the next flush stamps 1.
int factory_find_latest_update(const char *device)
{
    // Zeroed, so the sequence numbers passed on below are defined even for a copy that could not
    // be read.
    std::array<factory_header, 2> headers{};
    unsigned pp_ok = 0;
    for (std::uint32_t copy = 0; copy < 2; ++copy) {
        const std::uint32_t base =
            factory_store.gfactory_start + factory_store.gfactory_block_size * copy;
        // One bit for each valid copy: only copy 1 valid gives 2, both give 3.
        if (read_copy(device, base, headers[copy]))
            pp_ok |= 1u << copy;
    }
    factory_store.pp_ok = pp_ok;
    factory_store.current_pp =
        factory_pick_copy(pp_ok, factory_get_le32(headers[0], FACTORY_SEQ_OFFSET),
                          factory_get_le32(headers[1], FACTORY_SEQ_OFFSET));
    if (factory_store.current_pp != FACTORY_NO_COPY) {
        const factory_header &newest = headers[factory_store.current_pp];
        factory_store.seq_num = factory_get_le32(newest, FACTORY_SEQ_OFFSET);
        factory_store.tarsize = factory_get_le32(newest, FACTORY_TARSIZE_OFFSET);
    }
    KSV_LOG(LOG_INFO, "pp_ok = %x current_pp = %d seq_num = %d tarsize=%u\n", pp_ok,
            factory_store.current_pp, static_cast<int>(factory_store.seq_num),
            factory_store.tarsize);
    return 0;
}

// The digest covers the whole half, not just the archive, so two results compare equal only if no
// byte of the half changed. `copy` must be 0 or 1; FACTORY_NO_COPY would put the offset outside
// the partition.
std::optional<factory_half> factory_read_half(const char *device, std::uint8_t copy)
{
    factory_half half{factory_store.gfactory_size, {}};
    const std::uint32_t at = factory_store.gfactory_start + factory_store.gfactory_block_size * copy;
    if (ksv_digest_of_range(device, at, half.size, &half.digest) < 0)
        return std::nullopt;
    return half;
}

// The pointer belongs to factory_store.factory_dir and may dangle once a later factory_init
// assigns that string.
const char *factory_get_dir()
{
    return factory_store.factory_dir.c_str();
}

std::uint8_t factory_get_current_pp()
{
    return factory_store.current_pp;
}

void factory_log_listing(int caller_line, const char *caller_file)
{
    const std::string listing = format_text("ls -al %s", FACTORY_DEFAULT_DIR);
    // The caller's line and file are passed on, so a failure is reported against the step that
    // asked and not against this helper.
    ksv_command(listing.c_str(), caller_line, caller_file, 1);
    if (!log_file)
        return;
    // The listing runs a second time, because the first run's output went to the console and was
    // not captured.
    const unique_pipe lines(popen(listing.c_str(), "r"));
    if (!lines)
        return;
    std::array<char, LOG_MESSAGE_BUFFER> line{};
    // A line longer than the buffer arrives in several pieces that are written one after another,
    // so it reaches the log uncut.
    while (std::fgets(line.data(), static_cast<int>(line.size()), lines.get()))
        std::fputs(line.data(), log_file);
}
