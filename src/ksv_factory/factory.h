// Factory data store: two alternating copies of the board's factory directory in the eMMC
// partition "factory", each a tar archive with a sequence-numbered header and a trailer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ksv_common/ksvimgdesc.h"
#include "ksv_common/sha256.h"

// --- Copy format ---------------------------------------------------------------------------

inline constexpr std::size_t FACTORY_HEADER_SIZE = 512;
using factory_header = std::array<std::uint8_t, FACTORY_HEADER_SIZE>;

inline constexpr std::size_t FACTORY_CHKSUM_OFFSET = 148;
inline constexpr std::size_t FACTORY_CHKSUM_SIZE = 8;
inline constexpr std::size_t FACTORY_SEQ_OFFSET = 500;
inline constexpr std::size_t FACTORY_TARSIZE_OFFSET = 504;
inline constexpr std::size_t FACTORY_MARKER_OFFSET = 508;
inline constexpr std::array<std::uint8_t, 4> FACTORY_COPY_MARKER = {'K', 'S', 'V', '\0'};
// Every member of a copy, the first one included, lies under this name.
inline constexpr std::string_view FACTORY_NAME_PREFIX = "tmp/factory/";
// Zero bytes written after the trailer.
inline constexpr std::uint32_t FACTORY_TAIL_ZEROS = 1024;
// A copy image is the archive, the trailer and the zero bytes.
inline constexpr std::uint32_t FACTORY_COPY_OVERHEAD = FACTORY_HEADER_SIZE + FACTORY_TAIL_ZEROS;

// `current_pp` when neither copy is valid.
inline constexpr std::uint8_t FACTORY_NO_COPY = 255;
// Two sequence numbers further apart than this have wrapped around 2^32.
inline constexpr std::uint32_t FACTORY_SEQ_WRAP_LIMIT = 0xFFFFFFF0;

// Unsigned 32-bit little-endian fields, whatever the host's byte order.
std::uint32_t factory_get_le32(const factory_header &header, std::size_t offset);
void factory_put_le32(factory_header &header, std::size_t offset, std::uint32_t value);

// The ustar checksum: all header bytes, the chksum field counted as eight spaces.
std::uint32_t factory_header_checksum(const factory_header &header);
// Turns an archive's first header block into a copy header: sequence number, archive size,
// marker, then the checksum written anew as "%06o\0 ".
void factory_stamp_header(factory_header &header, std::uint32_t seq, std::uint32_t tarsize);
// The name test: the first 12 bytes are "tmp/factory/".
bool factory_name_ok(const factory_header &header);
// A copy is valid when its header passes the name test, its `tarsize` lies past the header
// (at least 512) and the block at its `tarsize`
// (null when it could not be read) is the same 512 bytes.
bool factory_copy_valid(const factory_header &header, const factory_header *trailer);
// The copy holding the newest data from `pp_ok` (bit 0: copy 0 valid, bit 1: copy 1 valid)
// and the two sequence numbers: 0, 1, or FACTORY_NO_COPY.
std::uint8_t factory_pick_copy(unsigned pp_ok, std::uint32_t seq0, std::uint32_t seq1);

// dd block numbers of a transfer of one copy: blocks of `erase_size` bytes, `count` of them,
// starting at block `first` (dd's skip or seek). All 32-bit, divisions truncate; with
// `erase_size` 0 everything is 0.
struct factory_blocks {
    std::uint32_t bs;
    std::uint32_t count;
    std::uint32_t first;
};
factory_blocks factory_copy_blocks(std::uint32_t start, std::uint32_t size, std::uint32_t copy,
                                   std::uint32_t erase_size);

// Command lines of the transfers; the paths are inserted as shell words. A copy is read
// from the device into a file (load and install), or a file written into a copy (flush).
std::string factory_extract_command(std::string_view device, std::string_view archive,
                                    const factory_blocks &blocks);
// A copy image of `tarsize` archive bytes goes into a copy in two transfers, each durable
// before the next: the header and the rest of the archive, then the trailer and the zero
// bytes. The trailer vouches for the archive, so it never reaches the device before it.
// (`tarsize` is a multiple of the block size: tar writes 512-byte blocks.)
std::array<std::string, 2> factory_write_commands(std::string_view archive,
                                                  std::string_view device,
                                                  const factory_blocks &blocks,
                                                  std::uint32_t tarsize);
// Unpacks the members below tmp/factory of a copy read by the load, in "/".
std::string factory_unpack_command(std::string_view archive);

// What is wrong with a partition as the factory area, if anything.
enum class factory_area_fault {
    none,
    above_4g,           // does not lie wholly below 4 GiB
    start_not_aligned,  // start not a multiple of the block size
    half_not_aligned,   // half not a multiple of the block size
};
factory_area_fault factory_check_area(std::uint64_t offset, std::uint64_t length,
                                      std::uint32_t erase_size);

// --- Store state ---------------------------------------------------------------------------

inline constexpr const char *FACTORY_DEFAULT_DIR = "/tmp/factory";
// The directory's members are archived under its path without the leading "/".
static_assert(FACTORY_NAME_PREFIX.substr(0, FACTORY_NAME_PREFIX.size() - 1) ==
                  std::string_view(FACTORY_DEFAULT_DIR + 1) &&
              FACTORY_NAME_PREFIX.ends_with('/'));
inline constexpr const char *FACTORY_PARTITION = "factory";
inline constexpr const char *FACTORY_ARCHIVE = "/tmp/factory.tar";
// The board's newest copy as the load read it, cut to its archive: kept for the run, so that
// the board's own data can go back when the merge cannot be stored.
inline constexpr const char *FACTORY_LOAD_ARCHIVE = "/tmp/factory_load.tar";
inline constexpr const char *INSTALL_FACTORY_DIR = "/tmp/install_factory";
// Sectors whose write protection is lifted around a write of a copy.
inline constexpr std::uint32_t FACTORY_WP_FIRST_SECTOR = 0;
inline constexpr std::uint32_t FACTORY_WP_SECTORS = 16384;

// Why the last factory_init could not use the "factory" partition it found.
enum class factory_unusable {
    none,
    area_refused,  // the area checks refuse it
    no_directory,  // the factory directory cannot be made
};

struct factory_state {
    std::uint32_t gfactory_start = 0;       // byte offset of the partition
    std::uint32_t gfactory_block_size = 0;  // copy 0 to copy 1
    std::uint32_t gfactory_size = 0;        // size of one copy
    std::string gdev;                       // block device, for the log
    std::string factory_dir;                // where factory data is unpacked
    bool factory_inited = false;
    std::uint8_t current_pp = FACTORY_NO_COPY;  // copy with the newest data
    std::uint32_t seq_num = 0;                  // sequence number of the newest copy
    std::uint32_t tarsize = 0;                  // archive size of the newest copy
    unsigned pp_ok = 0;                         // bit 0, bit 1: copy 0, copy 1 valid
    factory_unusable unusable = factory_unusable::none;  // of the last factory_init
    bool copy_written = false;  // the last flush's copy reached the device whole
};
extern factory_state factory_store;

// The device the store reads and writes: the descriptor's `mtdblock_path`.
inline const char *factory_device(const ksvimgdesc *pksvimg)
{
    return pksvimg->mtdblock_path ? pksvimg->mtdblock_path : "";
}

// Locates the "factory" partition, creates the factory directory and selects the newest copy.
int factory_init(const char *dir, ksvimgdesc *pksvimg);
// Reads both copy headers from `device` and sets `current_pp`, `seq_num`, `tarsize`. Always 0.
int factory_find_latest_update(const char *device);
// Read accessors of the store for other modules; the installer itself calls neither.
const char *factory_get_dir();
std::uint8_t factory_get_current_pp();
// Shows "ls -al /tmp/factory" on the console and appends its lines to the open log. A failed
// listing names the step that asked for it.
// (__builtin_LINE and __builtin_FILE: the call site's, as std::source_location gives it, which
// clang 14 with libstdc++ 12 lacks.)
void factory_log_listing(int caller_line = __builtin_LINE(),
                         const char *caller_file = __builtin_FILE());

// One half as the device holds it: its length and digest.
struct factory_half {
    std::uint32_t size = 0;
    sha256_digest digest{};
    bool operator==(const factory_half &) const = default;
};
// Half `copy` of the area that the last factory_init located, if it could be read.
std::optional<factory_half> factory_read_half(const char *device, std::uint8_t copy);

// What the load found on the board, before the image was written.
struct factory_board_data {
    int result = -1;                      // 0 when the newest copy was unpacked
    std::uint8_t copy = FACTORY_NO_COPY;  // the newest valid copy, or FACTORY_NO_COPY
    std::uint32_t seq_num = 0;            // its sequence number
    std::optional<factory_half> copy0;    // copy 0's half as the board had it
    std::optional<factory_half> newest;   // the newest copy's half as the board had it
    // A "factory" partition the load found but could not use: its copies are not saved.
    factory_unusable unusable = factory_unusable::none;
};
// The board holds a valid copy that the load could not unpack: the factory directory does not
// hold the board's data, and writing it back would lose that data.
inline bool factory_board_data_lost(const factory_board_data &board)
{
    return board.copy != FACTORY_NO_COPY && board.result < 0;
}

// Unpacks the newest copy into the factory directory and tells what it found.
factory_board_data factory_load(const char *dir, ksvimgdesc *pksvimg);

// Turns the archive at `path` into a copy image: header, trailer and zero bytes.
int factory_build_header(const char *path);
// Archives the factory directory and writes it as a new copy into the other half.
int factory_flush(std::uint32_t start, std::uint32_t size, ksvimgdesc *pksvimg);
// Writes the archive at `archive` (the board's copy the load kept) as a new copy into the
// other half, the same way.
int factory_flush_archive(const char *archive, std::uint32_t start, std::uint32_t size,
                          ksvimgdesc *pksvimg);

// Merges the factory content of the new image into the factory directory and writes it back.
// `board` is what the load found before the image was written. When the merge cannot be
// stored, the board's own data goes back instead (unless its newest copy is still the
// newest on the device) and the result is -1.
int ksv_install_factory(ksvimgdesc *pksvimg, const factory_board_data &board);
// What a flush writes: the factory directory, or the board's copy as the load kept it.
enum class factory_source { directory, board_archive };
// Writes the data into both halves, copy 0 last.
int ksv_flush_pingpong_factory_mac(ksvimgdesc *pksvimg,
                                   factory_source source = factory_source::directory);
