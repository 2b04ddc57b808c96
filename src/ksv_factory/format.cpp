// The copy format, the selection rule and the block arithmetic of the factory store.
#include <algorithm>
#include <cstdio>

#include "ksv_common/command.h"
#include "ksv_common/shell_tools.h"
#include "ksv_factory/factory.h"

std::uint32_t factory_get_le32(const factory_header &header, std::size_t offset)
{
    // Each byte is widened to 32 bits before its shift, as a byte of 0x80 or more shifted by 24
    // would not fit a signed int.
    return static_cast<std::uint32_t>(header[offset]) |
           static_cast<std::uint32_t>(header[offset + 1]) << 8 |
           static_cast<std::uint32_t>(header[offset + 2]) << 16 |
           static_cast<std::uint32_t>(header[offset + 3]) << 24;
}

void factory_put_le32(factory_header &header, std::size_t offset, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        header[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The checksum's own bytes count as spaces whatever they hold, so the result is the same before
// and after the field is filled in.
std::uint32_t factory_header_checksum(const factory_header &header)
{
    std::uint32_t sum = FACTORY_CHKSUM_SIZE * ' ';
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (i < FACTORY_CHKSUM_OFFSET || i >= FACTORY_CHKSUM_OFFSET + FACTORY_CHKSUM_SIZE)
            sum += header[i];
    }
    return sum;
}

void factory_stamp_header(factory_header &header, std::uint32_t seq, std::uint32_t tarsize)
{
    // These fields and the marker are covered by the checksum, so they must be in place before it
    // is computed; changing one later means stamping again.
    factory_put_le32(header, FACTORY_SEQ_OFFSET, seq);
    factory_put_le32(header, FACTORY_TARSIZE_OFFSET, tarsize);
    std::copy(FACTORY_COPY_MARKER.begin(), FACTORY_COPY_MARKER.end(),
              header.begin() + FACTORY_MARKER_OFFSET);
    // Six octal digits always suffice: the largest sum is 128776.
    char digits[8];
    // The mask caps the value at six digits, which with the terminating zero fit the buffer. The
    // largest sum, 128776, prints as 373410.
    std::snprintf(digits, sizeof digits, "%06o", factory_header_checksum(header) & 0777777u);
    std::copy(digits, digits + 6, header.begin() + FACTORY_CHKSUM_OFFSET);
    header[FACTORY_CHKSUM_OFFSET + 6] = '\0';
    header[FACTORY_CHKSUM_OFFSET + 7] = ' ';
}

bool factory_name_ok(const factory_header &header)
{
    return std::equal(FACTORY_NAME_PREFIX.begin(), FACTORY_NAME_PREFIX.end(), header.begin());
}

bool factory_copy_valid(const factory_header &header, const factory_header *trailer)
{
    // A trailer at offset 0 is the header itself and vouches for nothing: a header torn by a
    // power cut over zero bytes would pass.
    return factory_name_ok(header) &&
           factory_get_le32(header, FACTORY_TARSIZE_OFFSET) >= FACTORY_HEADER_SIZE && trailer &&
           *trailer == header;
}

// Bit 0 of pp_ok stands for a valid copy 0, bit 1 for a valid copy 1; the sequence numbers matter
// only when both are set.
std::uint8_t factory_pick_copy(unsigned pp_ok, std::uint32_t seq0, std::uint32_t seq1)
{
    switch (pp_ok) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 3:
        // A gap above the limit is read as a wrapped counter, so the smaller number is the newer:
        // with 0xFFFFFFFF against 0, copy 1 wins under any limit below that gap. Equal numbers
        // select copy 0.
        if (seq0 >= seq1)
            return seq0 - seq1 <= FACTORY_SEQ_WRAP_LIMIT ? 0 : 1;
        return seq1 - seq0 <= FACTORY_SEQ_WRAP_LIMIT ? 1 : 0;
    default:
        return FACTORY_NO_COPY;
    }
}

factory_blocks factory_copy_blocks(std::uint32_t start, std::uint32_t size, std::uint32_t copy,
                                   std::uint32_t erase_size)
{
    if (erase_size == 0)
        return {0, 0, 0};
    // The product and the sum wrap at 2^32 like every offset of the store.
    const std::uint32_t offset = start + size * copy;
    // Both divisions drop remainders, so the area must have passed factory_check_area. With start
    // 0x100000, size 0x80000, copy 1 and blocks of 0x20000, the offset is 0x180000, giving 4
    // blocks from block 12.
    return {erase_size, size / erase_size, offset / erase_size};
}

std::array<std::string, 2> factory_write_commands(std::string_view archive,
                                                  std::string_view device,
                                                  const factory_blocks &blocks,
                                                  std::uint32_t tarsize)
{
    // The first command takes the blocks the archive fills completely, the second the remainder of
    // the half. With tarsize 300000, 4 blocks of 131072 and first block 12, body is 2 and the rest
    // goes from block 2 to block 14. The minimum keeps the unsigned count - body from wrapping.
    const std::uint32_t body = blocks.bs == 0 ? 0 : std::min(tarsize / blocks.bs, blocks.count);
    const dd_blocks head{.bs = blocks.bs, .count = body, .seek = blocks.first};
    const dd_blocks rest{
        .bs = blocks.bs, .count = blocks.count - body, .skip = body, .seek = blocks.first + body};
    return {
        dd_write_command(archive, device, head) + "  > /dev/null",
        dd_write_command(archive, device, rest) + "  > /dev/null",
    };
}

std::string factory_extract_command(std::string_view device, std::string_view archive,
                                    const factory_blocks &blocks)
{
    return "cd /;" +
           dd_read_command(device, archive,
                           {.bs = blocks.bs, .count = blocks.count, .skip = blocks.first});
}

std::string factory_unpack_command(std::string_view archive)
{
    // Only members below tmp/factory: the copy comes from the device, and tar runs in "/".
    const std::string_view dir = FACTORY_NAME_PREFIX.substr(0, FACTORY_NAME_PREFIX.size() - 1);
    // The precision is required: dir is a view cut before the prefix's last character, with no
    // terminator there.
    return format_text("cd /;busybox tar x %.*s < %s", static_cast<int>(dir.size()), dir.data(),
                       shell_word(archive).c_str());
}

factory_area_fault factory_check_area(std::uint64_t offset, std::uint64_t length,
                                      std::uint32_t erase_size)
{
    constexpr std::uint64_t limit = std::uint64_t{1} << 32;
    // Testing each value first keeps the 64-bit sum from overflowing. An area ending exactly at 4
    // GiB is accepted.
    if (offset >= limit || length >= limit || offset + length > limit)
        return factory_area_fault::above_4g;
    // A block size of 0 is reported by factory_init and makes every transfer fail.
    if (erase_size == 0)
        return factory_area_fault::none;
    if (offset % erase_size != 0)
        return factory_area_fault::start_not_aligned;
    // Each copy gets half the area, so the half must be whole blocks: three blocks of 0x20000
    // leave a half of 0x30000 and are refused.
    if ((static_cast<std::uint32_t>(length) >> 1) % erase_size != 0)
        return factory_area_fault::half_not_aligned;
    return factory_area_fault::none;
}
