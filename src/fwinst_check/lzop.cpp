/*
 * Decompresses an lzop file from a descriptor, forward only. lzop_open checks the file's header
 * and leaves the descriptor at the first block; lzop_read then copies out of the current block and
 * has next_block load another whenever it is used up. The lzop_reader carries everything between
 * calls: the header's flags, which decide what checksums each block has, the block, the position
 * in it and the text of a fault. The descriptor is borrowed: the caller keeps it open, moves it
 * nowhere in between and closes it.
 */
#include "fwinst_check/lzop.h"

#include <lzo/lzo1x.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr std::array<std::uint8_t, 9> MAGIC{0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};
// Bounds the lengths taken from the file before memory is reserved for them: 64 MiB.
constexpr std::uint32_t MAX_BLOCK_SIZE = 64u << 20;

// Names ending in _D concern checksums of the decompressed bytes, those in _C of the compressed
// ones. The F_H_ bits describe the header.
constexpr std::uint32_t F_ADLER32_D = 0x1;
constexpr std::uint32_t F_ADLER32_C = 0x2;
constexpr std::uint32_t F_H_EXTRA_FIELD = 0x40;
constexpr std::uint32_t F_CRC32_D = 0x100;
constexpr std::uint32_t F_CRC32_C = 0x200;
constexpr std::uint32_t F_H_FILTER = 0x800;
constexpr std::uint32_t F_H_CRC32 = 0x1000;

// The methods of lzop 1.04: all LZO1X, one decompressor.
constexpr std::uint8_t M_LZO1X_1 = 1;
constexpr std::uint8_t M_LZO1X_999 = 3;

}  // namespace

// `packed` holds a block as it is in the file, `block` its decompressed form. Bytes from `at` to
// the end of `block` are still to be handed out. Both start at zero length, so the first lzop_read
// loads a block at once.
struct lzop_reader {
    int fd = -1;
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> block;
    std::size_t at = 0;  // next byte of `block` to hand out
    bool ended = false;
    std::string fault;
    // The header bytes as read, for its checksum.
    std::vector<std::uint8_t> header;
    // While set, read_exact appends all it reads to `header`.
    bool keep_header = false;
};

void lzop_reader_free::operator()(lzop_reader *reader) const
{
    delete reader;  // NOLINT(cppcoreguidelines-owning-memory): the owner's deleter
}

namespace {

// Reads all of `size` or fails with `fault` set: a short read is continued and an interrupted one
// repeated. A size of 0 succeeds without reading, as for a header with an empty name.
bool read_exact(lzop_reader &r, void *out, std::size_t size)
{
    auto *bytes = static_cast<std::uint8_t *>(out);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(r.fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            r.fault = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            r.fault = "unexpected end of the lzop file";
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    if (r.keep_header)
        r.header.insert(r.header.end(), bytes, bytes + size);
    return true;
}

bool read_u8(lzop_reader &r, std::uint8_t &value)
{
    return read_exact(r, &value, 1);
}

bool read_u16(lzop_reader &r, std::uint16_t &value)
{
    std::array<std::uint8_t, 2> b{};
    if (!read_exact(r, b.data(), b.size()))
        return false;
    // Numbers in the file are big-endian: the bytes 09 40 give 0x0940.
    value = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    return true;
}

bool read_u32(lzop_reader &r, std::uint32_t &value)
{
    std::array<std::uint8_t, 4> b{};
    if (!read_exact(r, b.data(), b.size()))
        return false;
    // Each byte is widened first, as shifting a promoted int by 24 could reach its sign bit.
    value = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    return true;
}

std::uint32_t checksum(bool crc, const std::uint8_t *data, std::size_t size)
{
    // The start values are the customary ones, 0 for this CRC-32 and 1 for Adler-32.
    return crc ? lzo_crc32(0, data, size) : lzo_adler32(1, data, size);
}

bool read_header(lzop_reader &r)
{
    std::array<std::uint8_t, MAGIC.size()> magic{};
    if (!read_exact(r, magic.data(), magic.size()) || magic != MAGIC) {
        r.fault = "not an lzop file";
        return false;
    }
    // The header's checksum covers what follows the magic, so recording starts only now. It stops
    // before the stored checksum is read, which is not part of the sum.
    r.keep_header = true;
    std::uint16_t version = 0;
    std::uint16_t lib_version = 0;
    std::uint16_t needed = 0;
    std::uint8_t method = 0;
    std::uint8_t level = 0;
    std::uint32_t word = 0;
    std::uint8_t name_length = 0;
    // The order of the tests is the order of the fields in the file. The version has to come
    // first, because two of the later fields exist only from 0x0940 on.
    if (!read_u16(r, version) || !read_u16(r, lib_version) ||
        (version >= 0x0940 && !read_u16(r, needed)) || !read_u8(r, method) ||
        (version >= 0x0940 && !read_u8(r, level)) || !read_u32(r, r.flags))
        return false;
    if (version < 0x0900 || method < M_LZO1X_1 || method > M_LZO1X_999) {
        r.fault = "an lzop header of a version or method lzop does not read";
        return false;
    }
    // Nothing here could undo a filter, so the output would not be the packed file's data.
    if ((r.flags & F_H_FILTER) != 0) {
        r.fault = "an lzop file with a filter";
        return false;
    }
    // Two words, or three from version 0x0940 on, are read only because the checksum covers them;
    // their values are dropped.
    if (!read_u32(r, word) || !read_u32(r, word) || (version >= 0x0940 && !read_u32(r, word)) ||
        !read_u8(r, name_length))
        return false;
    // The length is a single byte, so 255 is the most it can ask for.
    std::array<std::uint8_t, 255> name{};
    if (!read_exact(r, name.data(), name_length))
        return false;
    r.keep_header = false;
    const std::uint32_t computed = checksum((r.flags & F_H_CRC32) != 0, r.header.data(), r.header.size());
    std::uint32_t stored = 0;
    if (!read_u32(r, stored))
        return false;
    if (stored != computed) {
        r.fault = "the lzop header's checksum does not match";
        return false;
    }
    // The optional field lies between the header's checksum and the first block, and must be
    // stepped over for next_block to start at the right byte.
    if ((r.flags & F_H_EXTRA_FIELD) != 0) {
        std::uint32_t length = 0;
        if (!read_u32(r, length) || length > MAX_BLOCK_SIZE)
            return false;
        std::vector<std::uint8_t> extra(length);
        if (!read_exact(r, extra.data(), extra.size()) || !read_u32(r, word))
            return false;
    }
    return true;
}

// The next block into r.block; false at the end or a fault.
bool next_block(lzop_reader &r)
{
    std::uint32_t size = 0;
    std::uint32_t packed_size = 0;
    if (!read_u32(r, size))
        return false;
    // A size of zero marks the end of the data, so this is no fault. A file that stops without the
    // mark gets one from read_exact.
    if (size == 0) {
        r.ended = true;
        return false;
    }
    if (!read_u32(r, packed_size))
        return false;
    // Tested before the buffers are sized. A block that did not shrink is stored as it was, so the
    // packed size is never above the full one.
    if (size > MAX_BLOCK_SIZE || packed_size == 0 || packed_size > size) {
        r.fault = "a damaged lzop block header";
        return false;
    }
    std::uint32_t adler_d = 0;
    std::uint32_t crc_d = 0;
    std::uint32_t adler_c = 0;
    std::uint32_t crc_c = 0;
    // Where both kinds are present, Adler-32 comes before CRC-32, here and for the packed data
    // below.
    if (((r.flags & F_ADLER32_D) != 0 && !read_u32(r, adler_d)) ||
        ((r.flags & F_CRC32_D) != 0 && !read_u32(r, crc_d)))
        return false;
    // Equal sizes mean stored bytes: 262144 of 262144 is a plain copy, 100000 of 262144 is
    // compressed. A stored block has no checksums of packed data, and reading them anyway would
    // eat into its contents.
    const bool packed = packed_size < size;
    if (packed && (((r.flags & F_ADLER32_C) != 0 && !read_u32(r, adler_c)) ||
                   ((r.flags & F_CRC32_C) != 0 && !read_u32(r, crc_c))))
        return false;
    r.packed.resize(packed_size);
    if (!read_exact(r, r.packed.data(), packed_size))
        return false;
    if (packed && (((r.flags & F_ADLER32_C) != 0 &&
                    adler_c != checksum(false, r.packed.data(), packed_size)) ||
                   ((r.flags & F_CRC32_C) != 0 && crc_c != checksum(true, r.packed.data(), packed_size)))) {
        r.fault = "an lzop block's checksum does not match";
        return false;
    }
    r.block.resize(size);
    if (packed) {
        // Goes in as the room in `block` and comes back as the bytes written. A block that yields
        // fewer than its header says is refused too.
        lzo_uint out = size;
        if (lzo1x_decompress_safe(r.packed.data(), packed_size, r.block.data(), &out, nullptr) != LZO_E_OK ||
            out != size) {
            r.fault = "an lzop block does not decompress";
            return false;
        }
    } else {
        // Both buffers have the same size here, so swapping saves a copy.
        r.block.swap(r.packed);
    }
    if (((r.flags & F_ADLER32_D) != 0 && adler_d != checksum(false, r.block.data(), size)) ||
        ((r.flags & F_CRC32_D) != 0 && crc_d != checksum(true, r.block.data(), size))) {
        r.fault = "an lzop block's checksum does not match";
        return false;
    }
    r.at = 0;
    return true;
}

}  // namespace

unique_lzop_reader lzop_open(int fd, std::string &fault)
{
    // liblzo2 must be initialised before its other functions are used.
    if (lzo_init() != LZO_E_OK) {
        fault = "liblzo2 does not start";
        return nullptr;
    }
    unique_lzop_reader reader(new lzop_reader);
    reader->fd = fd;
    if (!read_header(*reader)) {
        // Copied out now, since the reader is destroyed on return. The descriptor stays open.
        fault = reader->fault;
        return nullptr;
    }
    return reader;
}

std::size_t lzop_read(lzop_reader &r, std::uint8_t *out, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        // The block is used up. With blocks of 100 bytes and a request for 150, the first pass
        // copies 100, a second block is loaded, 50 are copied and `at` stays at 50 for the next
        // call.
        if (r.at == r.block.size()) {
            r.block.clear();
            r.at = 0;
            // Leaves the loop with what was copied so far. A short count means the end or a fault,
            // and lzop_fault tells which.
            if (r.ended || !r.fault.empty() || !next_block(r)) {
                r.ended = true;
                break;
            }
        }
        const std::size_t n = std::min(size - got, r.block.size() - r.at);
        std::memcpy(out + got, r.block.data() + r.at, n);
        r.at += n;
        got += n;
    }
    return got;
}

const std::string &lzop_fault(const lzop_reader &reader)
{
    return reader.fault;
}
