/*
 * Judges an install package by following the steps of an install and adding pass, warn or fail
 * lines to a report. The tool archive is read first; the block map inside it is then compared with
 * the image, and after that come the partition table, the factory data and the span of writes that
 * puts that data at risk. Secure boot and the time estimate come last. A step runs only when the
 * earlier ones left it something to judge, and what they learned travels in two small fact
 * structs.
 */
#include "fwinst_check/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fwinst_check/archive.h"
#include "fwinst_check/bmap.h"
#include "fwinst_check/bmap_copy.h"
#include "fwinst_check/gpt.h"
#include "fwinst_check/image_stream.h"
#include "fwinst_check/mapped.h"
#include "fwinst_check/secure_boot.h"
#include "fwinst_check/timing.h"
#include "fwinst_check/written.h"
#include "ksv_common/chip.h"
#include "ksv_common/gpt.h"
#include "ksv_customer/customer.h"
#include "ksv_factory/factory.h"
#include "ksv_common/unique_fd.h"

namespace {

// The block size of every transfer of the factory area (the installer's erase_size).
constexpr std::uint32_t FACTORY_BLOCK = EMMC_ERASE_SIZE;

// Labels that report lines are filed under; the checks of one area share a label.
constexpr const char *TOOLS = "tool archive";
constexpr const char *BMAP = "block map";
constexpr const char *TABLE = "partition table";
constexpr const char *FACTORY = "factory data";
constexpr const char *WINDOW = "factory window";
constexpr const char *SECURE_BOOT = "secure boot";
constexpr const char *TIME = "install time";

std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Reads up to `size` bytes at `offset`; fewer at the end of the file.
std::vector<std::uint8_t> read_at(int fd, std::uint64_t offset, std::size_t size)
{
    // Sized for the whole request and cut to what arrived, so a caller sees a short read only by
    // the vector's size. A read error ends the loop just as the end of the file does.
    std::vector<std::uint8_t> bytes(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// The image as bmaptool writes it: a compressed one is read decompressed.
struct image_file {
    // Borrowed: the caller keeps the descriptor open and the path alive. Only a plain image is
    // read through the descriptor; a compressed one is read by path.
    int fd = -1;
    const char *path = "";
    image_form form;
};

// Offsets count in the decompressed data, the same space as the block map's, so callers need not
// know the form. They must allow for fewer bytes than they asked for.
std::vector<std::uint8_t> read_image(const image_file &image, std::uint64_t offset, std::size_t size)
{
    if (image.form.compression == image_compression::none)
        return read_at(image.fd, offset, size);
    const std::string bytes = image_stream_read_at(image.path, image.form, offset, size);
    return {bytes.begin(), bytes.end()};
}

// Tests from the outside in: absent, unreadable, without the program, usable. No outcome is a
// fail, because the install goes on without a UI. `displays` is the phrase that names the boards
// this archive serves.
void check_ui_archive(check_report &report, const ui_archive &ui, display_kind kind,
                      const char *displays)
{
    const char *name = ui_archive_name(kind);
    if (!ui.member.present) {
        check_add(report, verdict::pass, TOOLS, "no %s: boards with %s install without a UI", name,
                  displays);
    } else if (!ui.readable) {
        check_add(report, verdict::warn, TOOLS,
                  "%s is not a readable tar (%s): boards with %s start no UI (the install goes on)",
                  name, ui.error.c_str(), displays);
    } else if (!ui.has_program) {
        check_add(report, verdict::warn, TOOLS,
                  "%s holds no %s: boards with %s start no UI (the install goes on)", name,
                  UI_PROGRAM, displays);
    } else {
        check_add(report, verdict::pass, TOOLS, "%s starts %s on boards with %s", name, UI_PROGRAM,
                  displays);
    }
}

// The members the installer extracts. false when the install cannot get past the archive.
bool check_tools(check_report &report, const tool_archive &tools, const check_options &options)
{
    // Both early returns come before the members are looked at, since without a readable listing
    // their fields say nothing about the archive.
    if (!tools.opened) {
        check_add(report, verdict::fail, TOOLS, "cannot be read (%s): the install fails",
                  tools.error.c_str());
        return false;
    }
    if (!tools.readable) {
        check_add(report, verdict::fail, TOOLS,
                  "not a readable tar (%s): the extraction of %s fails, and the install with it",
                  tools.error.c_str(), TOOL_BMAP);
        return false;
    }
    check_add(report, verdict::pass, TOOLS, "a readable tar of %zu members", tools.members);
    if (!tools.compression.empty())
        check_add(report, verdict::warn, TOOLS,
                  "compressed with %s: the tar of the board's installer environment must "
                  "decompress it",
                  tools.compression.c_str());

    // Cleared by a fail below instead of returning, so one run still reports on the remaining
    // members.
    bool installs = true;
    if (!tools.bmap.present) {
        check_add(report, verdict::fail, TOOLS, "no %s: the install fails before writing",
                  TOOL_BMAP);
        installs = false;
    } else if (!tools.bmap.regular) {
        check_add(report, verdict::fail, TOOLS, "%s is not a regular file", TOOL_BMAP);
        installs = false;
    } else {
        check_add(report, verdict::pass, TOOLS, "%s present (%s)", TOOL_BMAP,
                  human_bytes(tools.bmap.size).c_str());
    }

    if (!tools.boot_code.present) {
        check_add(report, verdict::pass, TOOLS,
                  "no %s: the boot partitions are left as they are (the install still passes)",
                  TOOL_BOOT_CODE);
    } else if (!tools.boot_code.regular) {
        check_add(report, verdict::fail, TOOLS, "%s is not a regular file", TOOL_BOOT_CODE);
        installs = false;
    } else {
        // Rounded up to whole blocks, since the padded length is what has to fit. With a block of
        // 512, 1000 bytes would give (1000 + 511) / 512 = 2 blocks, so 1024 bytes.
        const std::uint64_t padded =
            (tools.boot_code.size + BOOT_CODE_BLOCK - 1) / BOOT_CODE_BLOCK * BOOT_CODE_BLOCK;
        if (padded > options.boot_size) {
            check_add(report, verdict::fail, TOOLS,
                      "%s of %llu bytes (written as %llu) does not fit a boot partition of %s: "
                      "the boot partition write fails",
                      TOOL_BOOT_CODE, static_cast<unsigned long long>(tools.boot_code.size),
                      static_cast<unsigned long long>(padded),
                      human_bytes(options.boot_size).c_str());
            installs = false;
        } else {
            check_add(report, verdict::pass, TOOLS,
                      "%s of %llu bytes, written as %llu bytes into both boot partitions of %s",
                      TOOL_BOOT_CODE, static_cast<unsigned long long>(tools.boot_code.size),
                      static_cast<unsigned long long>(padded),
                      human_bytes(options.boot_size).c_str());
        }
    }

    // The marker's presence alone selects the factory install; its size and content are not looked
    // at. check_table and check_time read the same flag.
    if (tools.factory_marker.present)
        check_add(report, verdict::pass, TOOLS,
                  "%s present: a factory install (the board's factory data is kept and merged "
                  "with the image's)",
                  TOOL_FACTORY_MARKER);
    else
        check_add(report, verdict::pass, TOOLS, "no %s: a plain install", TOOL_FACTORY_MARKER);

    // The UI archives are reported on but do not touch `installs`.
    check_ui_archive(report, tools.customer, display_kind::framebuffer,
                     "a framebuffer (/dev/fb0 or /dev/graphics/fb0)");
    check_ui_archive(report, tools.customer_drm, display_kind::drm,
                     "only a DRM display (/dev/dri/card0)");
    return installs;
}

// What check_bmap hands to the later steps. The time estimate needs `usable`; the partition table
// check needs `usable` and `described`.
struct image_facts {
    bool usable = false;  // the block map parsed and the image opened
    bmap_info bmap;
    // Length of the data that block offsets refer to: the file's size for a plain image, the
    // decompressed size for a compressed one that could be read.
    std::uint64_t file_size = 0;
    // Taken from the copy walk and not from the map's own count, so it leaves out what lies past
    // the end of the image.
    std::uint64_t mapped_bytes = 0;
    image_form form;         // a compressed one, by its name, is read decompressed
    bool described = false;  // the image bmaptool writes is the one the block map describes
};

// A compressed image: what bmaptool's program makes of it, and its size, which bmaptool does
// not compare. false when the program writes nothing bmaptool could use.
bool check_decompressed(check_report &report, const check_options &options, const image_form &form,
                        image_facts &facts)
{
    const bmap_info &bmap = facts.bmap;
    const std::string name = image_form_name(form);
    // The size is known only once everything has been decompressed. verify_mapped_ranges later
    // opens the image again and reads from the start.
    const stream_size size = measure_stream(options.image.c_str(), form);
    if (!size.opened) {
        check_add(report, verdict::fail, BMAP, "the image cannot be read (%s)", size.error.c_str());
        return false;
    }
    // bmaptool reads the program's output whatever its exit status: nothing read, nothing
    // written, which only a block map that maps no block expects.
    if (size.bytes == 0 && !size.fault.empty()) {
        if (bmap.mapped_count != 0) {
            check_add(report, verdict::fail, BMAP,
                      "the image's name says %s, but %s cannot read it (%s): bmaptool writes "
                      "nothing",
                      name.c_str(), form.program, size.fault.c_str());
            return false;
        }
        check_add(report, verdict::warn, BMAP,
                  "the image's name says %s, and %s writes nothing of it (%s): bmaptool writes "
                  "nothing, which a block map with MappedBlocksCount 0 expects",
                  name.c_str(), form.program, size.fault.c_str());
        // Replaces the size of the compressed file, which check_bmap took from fstat, so the later
        // checks see an image of no bytes.
        facts.file_size = 0;
        return true;
    }
    check_add(report, verdict::pass, BMAP,
              "the image is %s by its name: bmaptool decompresses it with %s as it reads",
              name.c_str(), form.program);
    // A fault after some output does not end the check: the bytes up to it are what the ranges are
    // judged on.
    if (!size.fault.empty())
        check_add(report, verdict::warn, BMAP,
                  "the decompressed image ends after %llu bytes at a fault (%s): bmaptool takes "
                  "what %s wrote up to there, whatever its exit status",
                  static_cast<unsigned long long>(size.bytes), size.fault.c_str(), form.program);
    facts.file_size = size.bytes;
    if (size.bytes != bmap.image_size)
        check_add(report, verdict::warn, BMAP,
                  "the image decompresses to %llu bytes, the block map's ImageSize is %llu: "
                  "bmaptool does not compare the size of a compressed image, it writes what it "
                  "reads of the ranges",
                  static_cast<unsigned long long>(size.bytes),
                  static_cast<unsigned long long>(bmap.image_size));
    else
        check_add(report, verdict::pass, BMAP,
                  "the image decompresses to %llu bytes (%s), as the block map says",
                  static_cast<unsigned long long>(bmap.image_size),
                  human_bytes(bmap.image_size).c_str());
    return true;
}

// Parses the block map from the archive and measures the image against it: size, ranges, checksums
// and the room on the eMMC. It returns early only when there is nothing left to compare. After
// other fails it goes on, so one run shows several findings.
image_facts check_bmap(check_report &report, const tool_archive &tools, const check_options &options)
{
    image_facts facts;
    const std::string tools_path = options.tools;
    const std::size_t member = tools.bmap.index;
    // Streams the member into the parser without unpacking it to a file. The path and index are
    // captured by value, so the source does not depend on the locals around it.
    const bmap_source source = [tools_path, member](const bmap_sink &sink) {
        return read_tool_member(tools_path.c_str(), member, sink);
    };
    if (const std::string fault = bmap_parse(source, facts.bmap); !fault.empty()) {
        check_add(report, verdict::fail, BMAP, "bmaptool refuses it: %s", fault.c_str());
        return facts;
    }
    const bmap_info &bmap = facts.bmap;
    if (bmap.checksum_type.empty())
        check_add(report, verdict::warn, BMAP,
                  "format version %s carries no checksums: bmaptool writes the ranges unverified",
                  bmap.version.c_str());
    else
        check_add(report, verdict::pass, BMAP, "format version %s, checksums %s",
                  bmap.version.c_str(), bmap.checksum_type.c_str());
    // Does not end the check: the map has been parsed, so its ranges can still be judged.
    if (const std::string fault = bmap_file_checksum_fault(bmap); !fault.empty())
        check_add(report, verdict::fail, BMAP, "bmaptool refuses it: %s", fault.c_str());
    // block_size holds the magnitude and this flag the sign, which is why the message writes the
    // minus itself.
    if (bmap.negative_block_size)
        check_add(report, verdict::warn, BMAP,
                  "BlockSize is negative (-%llu): bmaptool reads no block with it and succeeds "
                  "only where it writes nothing",
                  static_cast<unsigned long long>(bmap.block_size));

    struct stat st {};
    // Type and size are taken from the open descriptor, so both belong to the same file. A
    // directory or device is refused here, because its st_size says nothing useful about an image.
    const unique_fd fd(::open(options.image.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        check_add(report, verdict::fail, BMAP, "the image cannot be read (%s)",
                  fd ? "not a regular file" : std::strerror(errno));
        return facts;
    }
    // Set before the size checks, so a size mismatch still lets the ranges be read and the time be
    // estimated.
    facts.usable = true;
    facts.file_size = static_cast<std::uint64_t>(st.st_size);
    facts.form = image_form_of(options.image);
    const image_form &form = facts.form;
    if (form.compression != image_compression::none) {
        // On false, `described` stays false, which keeps check_package from reading a partition
        // table out of this image.
        if (!check_decompressed(report, options, form, facts))
            return facts;
        // Set whatever the decompressed size, because bmaptool does not compare it for a
        // compressed image.
        facts.described = true;
    } else if (facts.file_size == 0)
        check_add(report, verdict::warn, BMAP,
                  "the image is empty: bmaptool skips its size check against ImageSize %llu and "
                  "reads nothing",
                  static_cast<unsigned long long>(bmap.image_size));
    else if (facts.file_size != bmap.image_size)
        check_add(report, verdict::fail, BMAP,
                  "the image is %llu bytes, the block map's ImageSize %llu: bmaptool refuses it",
                  static_cast<unsigned long long>(facts.file_size),
                  static_cast<unsigned long long>(bmap.image_size));
    else {
        // A plain image counts as the described one only on an exact size match. An empty or
        // mismatched one leaves this false, and the table check is skipped.
        facts.described = true;
        check_add(report, verdict::pass, BMAP, "image size %llu bytes (%s), as the block map says",
                  static_cast<unsigned long long>(bmap.image_size),
                  human_bytes(bmap.image_size).c_str());
    }

    // One pass gives both the copy walk's result and the checksum counts, so the range lines and
    // the checksum verdict below describe the same reading of the image.
    const range_check ranges = verify_mapped_ranges(options.image.c_str(), form, bmap, facts.file_size);
    const bmap_copy_result &copy = ranges.copy;
    const auto blocks_of = [&](std::uint64_t bytes) {
        // Rounds up without adding first, so a size near 2^64 cannot wrap. With blocks of 4096,
        // 10000 bytes are 2 whole blocks and a remainder, so 3.
        const std::uint64_t blocks = bytes / bmap.block_size + (bytes % bmap.block_size != 0);
        return static_cast<unsigned long long>(blocks);
    };
    if (!copy.fault.empty())
        check_add(report, verdict::fail, BMAP, "%s: bmaptool stops there with an error",
                  copy.fault.c_str());
    // Range numbers start at 1, and 0 stands for none. With 10 ranges and end_range 8, ranges 8, 9
    // and 10 are left out: 10 - 8 + 1 = 3.
    if (copy.end_range != 0)
        check_add(report, verdict::warn, BMAP,
                  "bmaptool stops at the end of the image: ranges past it are not written "
                  "(range %zu, blocks %llu-%llu, reads nothing of the image's %llu blocks; %zu "
                  "ranges from it on are left out)",
                  copy.end_range, static_cast<unsigned long long>(copy.end_first),
                  static_cast<unsigned long long>(copy.end_last), blocks_of(facts.file_size),
                  bmap.range_count - copy.end_range + 1);
    if (copy.clipped != 0)
        check_add(report, verdict::warn, BMAP,
                  "%zu ranges run past the end of the image (first: range %zu, to block %llu of "
                  "%llu): bmaptool writes them only to that end",
                  copy.clipped, copy.first_clipped,
                  static_cast<unsigned long long>(copy.first_clipped_last), blocks_of(facts.file_size));
    if (copy.fault.empty() && copy.end_range == 0 && copy.clipped == 0)
        check_add(report, verdict::pass, BMAP, "every range lies inside the image");

    // Compared only when the walk met no fault. A stopped walk has a short count for a reason
    // already reported, and a second fail would hide the cause.
    if (copy.fault.empty() && copy.blocks_written != bmap.mapped_count)
        check_add(report, verdict::fail, BMAP,
                  "bmaptool writes %llu blocks, MappedBlocksCount says %llu: bmaptool fails after "
                  "writing",
                  static_cast<unsigned long long>(copy.blocks_written),
                  static_cast<unsigned long long>(bmap.mapped_count));
    // What the walk would write, so the time estimate does not count blocks that lie past the end
    // of the image.
    facts.mapped_bytes = copy.bytes_written;
    // 1 GiB written of a 4 GiB ImageSize prints 25.0 %. An ImageSize of 0 prints 0.0 and skips the
    // division.
    check_add(report, verdict::pass, BMAP, "%s mapped of %s (%.1f %%), %zu ranges",
              human_bytes(facts.mapped_bytes).c_str(), human_bytes(bmap.image_size).c_str(),
              bmap.image_size ? 100.0 * static_cast<double>(facts.mapped_bytes) /
                                    static_cast<double>(bmap.image_size)
                              : 0.0,
              bmap.range_count);

    // The eMMC is measured against ImageSize, not against the file size or the mapped bytes: a
    // sparse image with little data still needs the full size. An exact fit passes.
    if (!options.emmc_size)
        check_add(report, verdict::pass, BMAP,
                  "the image needs an eMMC of at least %s (--emmc-size checks a board's)",
                  human_bytes(bmap.image_size).c_str());
    else if (bmap.image_size > *options.emmc_size)
        check_add(report, verdict::fail, BMAP,
                  "the image (%s) is larger than the eMMC (%s): bmaptool refuses it",
                  human_bytes(bmap.image_size).c_str(), human_bytes(*options.emmc_size).c_str());
    else
        check_add(report, verdict::pass, BMAP, "the image fits the eMMC of %s",
                  human_bytes(*options.emmc_size).c_str());

    // A read error goes before mismatches, because the counts then cover only part of the ranges.
    // The pass line is left out when the map has no checksum type, since nothing was compared.
    if (!ranges.error.empty())
        check_add(report, verdict::fail, BMAP, "the image cannot be read: %s", ranges.error.c_str());
    else if (ranges.mismatched > 0)
        check_add(report, verdict::fail, BMAP,
                  "%zu of %zu ranges do not match their checksum (first: %s): bmaptool stops",
                  ranges.mismatched, bmap.range_count, ranges.first_mismatch.c_str());
    else if (!bmap.checksum_type.empty())
        check_add(report, verdict::pass, BMAP, "%zu ranges match their %s checksums (%s read)",
                  ranges.verified, bmap.checksum_type.c_str(),
                  human_bytes(ranges.bytes_read).c_str());
    // Stands apart from the chain above, as such ranges can occur beside any of its results. A map
    // without a checksum type already got its own warning at the top.
    if (!bmap.checksum_type.empty() && ranges.without_checksum > 0)
        check_add(report, verdict::warn, BMAP,
                  "%zu ranges are written without a checksum compared", ranges.without_checksum);
    return facts;
}

struct factory_facts {
    // Stays false until the area has passed the placement checks; check_time counts factory work
    // only when it is set.
    bool partition = false;
    // Bytes of the partition that belong to each of its two copies.
    std::uint64_t half = 0;
    // Starts as the whole half and is replaced by the real length when the image brings a valid
    // copy.
    std::uint64_t copy_bytes = 0;  // for the time estimate
};

// The fail line for a copy 0 that the block map writes only in part: the board keeps its own
// bytes in the blocks left out. true when there are such blocks.
bool copy0_unwritten(check_report &report, const image_facts &image, std::uint64_t start,
                     std::uint64_t bytes, const std::string &what)
{
    // The request is a half-open byte range, but the spans that come back include both ends. That
    // is why first == last means a single block in the message below.
    const std::vector<block_span> gaps = unwritten_blocks(image.bmap, image.file_size, start, start + bytes);
    if (gaps.empty())
        return false;
    check_add(report, verdict::fail, FACTORY,
              "copy 0 of the image is %s, but the block map leaves %s %s of it (%llu-byte "
              "blocks) unwritten: the board keeps its own bytes there, and its factory install "
              "fails or merges them as new content",
              what.c_str(), gaps.size() == 1 && gaps[0].first == gaps[0].last ? "block" : "blocks",
              block_list(gaps).c_str(),
              static_cast<unsigned long long>(image.bmap.block_size));
    return true;
}

// tar's block: each header, the data of each member rounded up to it, the two end blocks.
constexpr std::uint64_t TAR_BLOCK = 512;

// The least a factory flush writes into a copy: busybox tar's archive of the factory
// directory (its own header, `members` bytes of the members it holds whatever the board's
// data, the end blocks) with the copy's header and trailer.
std::uint64_t least_copy_bytes(std::uint64_t members)
{
    // With no members this is 512 + 1024 = 1536 bytes plus the copy overhead. One file of 700
    // bytes counts as 1536 in `members` and raises the sum to 3072 plus the overhead.
    return TAR_BLOCK + members + 2 * TAR_BLOCK + FACTORY_COPY_OVERHEAD;
}

// Copy 0 of the image's factory partition: what a factory install takes from it, judged on
// the blocks the block map writes. The bytes of a copy as written when the image brings a
// valid one, else 0; in `least`, what the flush then writes at least (least_copy_bytes).
std::uint64_t check_copy0(check_report &report, const image_file &file,
                          const image_facts &image, std::uint64_t start, std::uint64_t half,
                          std::uint64_t &least)
{
    // Set before the first return, so every way out leaves at least the size of an empty
    // directory's archive for check_table to compare.
    least = least_copy_bytes(0);
    // One written block anywhere in the half is enough to go on. Which blocks are missing is
    // judged later, once it is known how many bytes of the copy matter.
    if (!bmap_touches(image.bmap, image.file_size, start, start + half)) {
        check_add(report, verdict::warn, FACTORY,
                  "the block map does not write copy 0: the installer finds copy 0 as the "
                  "board had it and takes no new factory content from it, whatever it holds (a "
                  "valid copy, zero bytes or other bytes): the board's own data is written back");
        return 0;
    }
    const std::vector<std::uint8_t> head = read_image(file, start, FACTORY_HEADER_SIZE);
    // Zeroed first, so a short read leaves zeros behind the bytes that arrived. An image that ends
    // before copy 0 is then handled like an empty copy.
    factory_header header{};
    std::copy(head.begin(), head.end(), header.begin());
    // An empty copy is not a damaged one, so it is sorted out before the name test. The 0 returned
    // makes check_table keep the whole half as the assumed copy size.
    if (std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; })) {
        // tar ends at the first two zero blocks.
        if (!copy0_unwritten(report, image, start, 2 * FACTORY_HEADER_SIZE, "empty"))
            check_add(report, verdict::pass, FACTORY,
                      "copy 0 of the image is empty: no new factory content, the board's data "
                      "is written back");
        return 0;
    }
    bool valid = false;
    std::uint32_t tarsize = 0;
    // The size field is read only after the name test, because in other data it would be an
    // arbitrary number and would send the next read to a random place.
    if (factory_name_ok(header)) {
        tarsize = factory_get_le32(header, FACTORY_TARSIZE_OFFSET);
        // The trailer follows the archive, and tarsize counts from the start of the copy, header
        // included. A tarsize of 10240 puts the trailer at start + 10240.
        const std::vector<std::uint8_t> tail = read_image(file, start + tarsize, FACTORY_HEADER_SIZE);
        factory_header trailer{};
        std::copy(tail.begin(), tail.end(), trailer.begin());
        // The length test comes first, so a trailer cut off by the end of the image, and filled up
        // with zeros, cannot count as valid.
        valid = tail.size() == FACTORY_HEADER_SIZE && factory_copy_valid(header, &trailer);
    }
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    std::string error;
    std::uint64_t tar_end = 0;
    // The installer unpacks the whole half with tar.
    const std::uint64_t length = valid ? tarsize : half;
    // Both readers list the same region and fill the same results; only the way to the bytes
    // differs. `sizes` must run parallel to `names`, since the loop below uses one index for both.
    if (file.form.compression == image_compression::none
            ? !list_tar_region(file.path, start, length, names, error, tar_end, &sizes)
            : !image_stream_list_tar(file.path, file.form, start, length, names, error, tar_end,
                                     &sizes)) {
        check_add(report, verdict::fail, FACTORY,
                  "copy 0 of the image is %s and does not read as tar (%s): the factory install "
                  "fails after the image write",
                  valid ? "a valid copy" : "no valid copy", error.c_str());
        return 0;
    }
    // Names of the entries directly below the factory directory, each kept once in archive order,
    // while brought_bytes adds up the members under them one by one.
    std::vector<std::string> brought;
    std::uint64_t brought_bytes = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // tar unpacks "./tmp/factory/x" where it unpacks "tmp/factory/x".
        const std::string name = unpacked_name(names[i]);
        // Members outside the factory directory, and the entry of the directory itself, bring no
        // content.
        if (!name.starts_with(FACTORY_NAME_PREFIX) || name.size() == FACTORY_NAME_PREFIX.size())
            continue;
        std::string top = name.substr(FACTORY_NAME_PREFIX.size());
        // Keeps the part before the first slash: cal/radio.bin becomes cal. Without a slash, find
        // returns npos and min keeps the whole name.
        top.resize(std::min(top.size(), top.find('/')));
        // Hidden entries and recovery count neither in the list nor in the bytes, so they do not
        // raise `least`.
        if (top.empty() || top[0] == '.' || top == "recovery")
            continue;
        // A header block plus the data rounded up to 512: a member of 700 bytes adds 512 + 1024 =
        // 1536, one of size 0 adds 512.
        brought_bytes += TAR_BLOCK + (sizes[i] + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
        if (std::find(brought.begin(), brought.end(), top) == brought.end())
            brought.push_back(top);
    }
    std::string list;
    for (const auto &name : brought)
        list += (list.empty() ? "" : ", ") + shown_name(name);
    char what[160];
    if (valid)
        std::snprintf(what, sizeof what, "a valid copy (sequence %u, archive %s)",
                      factory_get_le32(header, FACTORY_SEQ_OFFSET), human_bytes(tarsize).c_str());
    else
        std::snprintf(what, sizeof what, "no valid copy (name test or trailer)");
    // What the board reads of it: the archive to its end, and the trailer of a valid copy.
    const std::uint64_t read =
        std::max<std::uint64_t>(tar_end, valid ? std::uint64_t{tarsize} + FACTORY_HEADER_SIZE : 0);
    // Searched only up to `read`, so blocks left out behind the data in use are no finding. On a
    // gap, `least` keeps its lower value and the copy counts as not brought.
    if (copy0_unwritten(report, image, start, read, what))
        return 0;
    // Raised only now that the members are listed and known to be written in full.
    least = least_copy_bytes(brought_bytes);
    // Without a valid header and trailer the content still unpacks, so this is a warning and not a
    // fail.
    check_add(report, valid ? verdict::pass : verdict::warn, FACTORY,
              "copy 0 of the image is %s%s; it brings: %s", what, valid ? "" : " but reads as tar",
              list.empty() ? "nothing" : list.c_str());
    // Capped at the half, the room a copy has. 0 tells check_table that there is no valid copy to
    // measure.
    return valid ? std::min<std::uint64_t>(half, std::uint64_t{tarsize} + FACTORY_COPY_OVERHEAD)
                 : 0;
}

// The factory window: from bmaptool's first write into the factory partition [start, end) to
// the end of the image write, the board's factory data lives only in /tmp/factory.
void check_window(check_report &report, const check_options &options, const image_facts &image,
                  std::uint64_t start, std::uint64_t end, std::uint64_t layout_end)
{
    // MB here is decimal: 40 MB/s is 40000000 bytes per second, so a window of 100 MB takes 2.5 s.
    const double bytes_per_second = options.write_mbps * 1e6;
    // Counts what is written behind the partition as well as in it. With 10 MB written inside and
    // 300 MB after it, the window is 310 MB, though the partition itself takes only 10.
    const std::uint64_t window = bytes_written_from(image.bmap, image.file_size, start, end);
    if (window == 0) {
        check_add(report, verdict::pass, WINDOW,
                  "the image write leaves the factory partition as it is: the board's factory "
                  "data stays on the eMMC until the first factory flush");
        return;
    }
    char text[480];
    std::snprintf(text, sizeof text,
                  "%s (%llu bytes) written from bmaptool's first write into the factory "
                  "partition to the end of the image write, %.3f s at %g MB/s: a power cut in "
                  "it leaves the board's factory data only in memory (and on through the boot "
                  "partition writes until the first factory flush is durable)",
                  human_bytes(window).c_str(), static_cast<unsigned long long>(window),
                  static_cast<double>(window) / bytes_per_second, options.write_mbps);
    // Last in the layout, only the partition's own blocks and what follows the last
    // partition (the backup table) are written after its first write.
    const std::uint64_t last =
        bytes_written_in(image.bmap, image.file_size, start, end) +
        bytes_written_in(image.bmap, image.file_size, std::max(layout_end, end), image.file_size);
    std::string advice;
    // No partition ends behind this one, so moving it would gain nothing. Otherwise the advice
    // appears only when the computed window is really smaller.
    if (layout_end <= end) {
        advice = "; the factory partition is the last in the layout already";
    } else if (last < window) {
        char more[200];
        std::snprintf(more, sizeof more,
                      "; placing the factory partition last in the image's layout shrinks it to "
                      "%s (%llu bytes), %.3f s",
                      human_bytes(last).c_str(), static_cast<unsigned long long>(last),
                      static_cast<double>(last) / bytes_per_second);
        advice = more;
    }
    // Filed as a pass even when the window is long, since it tells the reader about a risk during
    // the write and does not stop an install.
    check_add(report, verdict::pass, WINDOW, "%s%s", text, advice.c_str());
}

// Judges the partition table the image brings and, for a factory install, the factory partition in
// it. Table faults are warnings, because the install itself passes with them. A missing or badly
// placed factory partition is a fail, but only when the factory marker is present. The steps run
// from the table to the entry, then to its placement and content, and each return leaves the facts
// as far as they were established.
factory_facts check_table(check_report &report, const tool_archive &tools,
                          const check_options &options, const image_facts &image)
{
    factory_facts facts;
    const bool factory = tools.factory_marker.present;
    // The table must be written in full, where copy 0 only has to be touched: a table written in
    // part would mix the image's bytes with the board's, and those are not known here.
    if (!bmap_covers(image.bmap, image.file_size, 0, GPT_PRIMARY_BYTES)) {
        check_add(report, verdict::warn, TABLE,
                  "the block map does not write the partition table (bytes 0-%llu): the board "
                  "keeps its own, which this check cannot see",
                  static_cast<unsigned long long>(GPT_PRIMARY_BYTES - 1));
        if (factory)
            check_add(report, verdict::warn, FACTORY,
                      "the factory install looks for \"%s\" in the board's partition table",
                      FACTORY_PARTITION);
        return facts;
    }
    // `file` below borrows this descriptor, so it has to stay in scope through the last image
    // read, the ones made by check_copy0.
    const unique_fd fd(::open(options.image.c_str(), O_RDONLY | O_CLOEXEC));
    const image_file file{fd.get(), options.image.c_str(), image.form};
    const std::vector<std::uint8_t> table = read_image(file, 0, GPT_PRIMARY_BYTES);

    // Without a board's eMMC, a disk of ImageSize: bmaptool's target file, whatever a
    // compressed image decompresses to.
    const std::uint64_t disk_bytes = options.emmc_size ? *options.emmc_size : image.bmap.image_size;
    const std::vector<std::string> faults = gpt_header_faults(table, disk_bytes / SECTOR_SIZE);
    const gpt_header header = gpt_read_header(table);
    std::string entries_fault;
    // The place and size of the entry array come from the header, so the array is read only when
    // the header showed no fault. Otherwise damaged numbers would choose the offset and the size
    // of the read.
    if (faults.empty()) {
        const std::uint64_t bytes = gpt_entries_bytes(header);
        // From sectors to bytes: LBA 2 with sectors of 512 bytes is offset 1024.
        const std::uint64_t at = header.entries_lba * SECTOR_SIZE;
        entries_fault = gpt_entries_fault(header, read_image(file, at, static_cast<std::size_t>(bytes)));
    }
    for (const auto &fault : faults)
        check_add(report, verdict::warn, TABLE,
                  "%s: the install passes, but the board's kernel refuses this table at its next "
                  "boot",
                  fault.c_str());
    if (!entries_fault.empty())
        check_add(report, verdict::warn, TABLE,
                  "%s: the install passes, but the board's kernel refuses this table at its next "
                  "boot",
                  entries_fault.c_str());
    if (faults.empty() && entries_fault.empty())
        check_add(report, verdict::pass, TABLE,
                  "GPT header and entry array sane (signature, sizes, both CRCs): %u entries of "
                  "%u bytes at LBA %llu",
                  header.entry_count, header.entry_size,
                  static_cast<unsigned long long>(header.entries_lba));
    // A table can be valid and still keep its entries where the installer does not look. A larger
    // count that starts at LBA 2 raises no warning here.
    if (faults.empty() && (header.entries_lba != 2 || header.entry_count < GPT_ENTRY_COUNT))
        check_add(report, verdict::warn, TABLE,
                  "the installer searches %zu entries of %zu bytes from LBA 2; this table has %u "
                  "from LBA %llu",
                  GPT_ENTRY_COUNT, GPT_ENTRY_SIZE, header.entry_count,
                  static_cast<unsigned long long>(header.entries_lba));

    // Uses the fixed array offset and not entries_lba, so the lookup sees the same entries as the
    // installer. The min keeps the start inside a table that was read short; the span is then
    // empty and nothing is found.
    const auto entries = std::span(table).subspan(
        std::min<std::size_t>(table.size(), GPT_ENTRY_ARRAY_OFFSET));
    const gpt_lookup found = gpt_find_partition(entries, FACTORY_PARTITION);
    // For this status, offset and size carry the entry's block range and not bytes, so they must
    // not be used as in the code further down. `entry` counts from 0 and the message from 1.
    if (found.status == gpt_lookup_status::bad_range && factory) {
        check_add(report, verdict::fail, FACTORY,
                  "the \"%s\" entry (entry %zu) has no valid block range (%llu-%llu): the "
                  "factory install fails after the image write",
                  FACTORY_PARTITION, found.entry + 1, static_cast<unsigned long long>(found.offset),
                  static_cast<unsigned long long>(found.size));
        return facts;
    }
    // Also takes a bad range on a plain install, which does not use the partition, so nothing is
    // reported for it.
    if (found.status != gpt_lookup_status::found) {
        if (factory)
            check_add(report, verdict::fail, FACTORY,
                      "no \"%s\" partition in the image's table: the factory install fails after "
                      "the image write",
                      FACTORY_PARTITION);
        return facts;
    }
    const std::string where = "\"factory\" partition (entry " + std::to_string(found.entry + 1) +
                              ") at " + hex(found.offset) + ", " + human_bytes(found.size);
    if (!factory) {
        check_add(report, verdict::pass, FACTORY, "%s; not used by a plain install", where.c_str());
        return facts;
    }
    // Each fault returns, so the code below can count on an area below 4 GiB whose start and
    // halves fall on whole blocks.
    switch (factory_check_area(found.offset, found.size, FACTORY_BLOCK)) {
    case factory_area_fault::above_4g:
        check_add(report, verdict::fail, FACTORY,
                  "%s does not lie wholly below 4 GiB: the factory install fails after the image "
                  "write",
                  where.c_str());
        return facts;
    case factory_area_fault::start_not_aligned:
        check_add(report, verdict::fail, FACTORY,
                  "%s does not start on a block of %u bytes: the factory install fails after the "
                  "image write",
                  where.c_str(), FACTORY_BLOCK);
        return facts;
    case factory_area_fault::half_not_aligned:
        check_add(report, verdict::fail, FACTORY,
                  "%s: its halves are not a multiple of %u bytes: the factory install fails after "
                  "the image write",
                  where.c_str(), FACTORY_BLOCK);
        return facts;
    case factory_area_fault::none: break;
    }
    // The placement check above has bounded both numbers, so the 64-bit sum cannot wrap. An area
    // that ends exactly at the end of the eMMC passes.
    if (options.emmc_size && found.offset + found.size > *options.emmc_size) {
        check_add(report, verdict::fail, FACTORY,
                  "%s reaches past the eMMC of %s: the factory install fails", where.c_str(),
                  human_bytes(*options.emmc_size).c_str());
        return facts;
    }
    facts.partition = true;
    // The cast loses nothing, as the area lies below 4 GiB. A partition of 16 MiB gives halves of
    // 8 MiB.
    facts.half = static_cast<std::uint32_t>(found.size) >> 1;
    facts.copy_bytes = facts.half;
    check_add(report, verdict::pass, FACTORY, "%s: two copies of %s", where.c_str(),
              human_bytes(facts.half).c_str());
    std::uint64_t least = 0;
    // A result of 0 leaves copy_bytes at the whole half. `least` is filled in either case.
    if (const std::uint64_t copy = check_copy0(report, file, image, found.offset, facts.half, least))
        facts.copy_bytes = copy;
    // Tested even when the image brings no content, because a flush still writes the archive of
    // the factory directory. A copy that fills the half exactly fits.
    if (least > facts.half)
        check_add(report, verdict::fail, FACTORY,
                  "a copy of %s cannot hold what the factory install writes into it: at least "
                  "%llu bytes (busybox tar's archive of the factory directory%s, the copy's "
                  "header and trailer): the factory install fails after the image write",
                  human_bytes(facts.half).c_str(), static_cast<unsigned long long>(least),
                  least > least_copy_bytes(0) ? " with the image's content" : "");
    // Runs after a fail in copy 0 too, since the window depends only on the layout and on what the
    // map writes.
    check_window(report, options, image, found.offset, found.offset + found.size,
                 gpt_layout_end(entries));
    return facts;
}

// Asks once for each family to be checked, as the outcome can differ between them, and files each
// line under the family's codename. The OTP value is passed on as an optional, so a run without
// --otp-sg-id reaches secure_boot_for with no value rather than with zeros.
void check_secure_boot(check_report &report, const tool_archive &tools,
                       const check_options &options)
{
    for (const unsigned family : checked_families(options)) {
        const secure_boot_outcome outcome =
            secure_boot_for(family, tools.boot_code.present, tools.boot_code.size,
                            tools.boot_code_head, options.otp);
        // The text goes in as an argument and not as the format, so a percent sign in it prints as
        // it is.
        check_add_family(report, chip_codename(family), outcome.result, SECURE_BOOT, "%s",
                         outcome.text.c_str());
    }
}

// Gathers the inputs that the earlier steps left behind and adds a single pass line, so a slow
// install does not change the verdict.
void check_time(check_report &report, const tool_archive &tools, const check_options &options,
                const image_facts &image, const factory_facts &factory)
{
    install_time_inputs in;
    in.mapped_bytes = image.mapped_bytes;
    in.boot_code = tools.boot_code.present;
    in.boot_code_bytes = tools.boot_code.size;
    // Needs the marker and a partition that passed its placement checks; otherwise no factory work
    // is put into the estimate.
    in.factory = tools.factory_marker.present && factory.partition;
    in.factory_copy_bytes = factory.copy_bytes;
    in.write_mbps = options.write_mbps;
    const install_time t = estimate_install_time(in);
    char text[320];
    std::snprintf(text, sizeof text,
                  "about %.1f s on an eMMC writing %g MB/s (image %.1f s, boot code %.1f s, "
                  "factory %.1f s, the installer's own steps %.1f s)%s",
                  t.total, options.write_mbps, t.image, t.boot_code, t.factory, t.fixed,
                  tools.customer.has_program || tools.customer_drm.has_program
                      ? "; with a UI started, a countdown of 5 s before the restart"
                      : "");
    check_add(report, verdict::pass, TIME, "%s", text);
}

}  // namespace

// Divides by 1024 until the value is below 1024 or the units run out: 1536 gives 1.5 KiB, 1023
// stays 1023 bytes, and 2048 TiB prints as 2048.0 TiB. Rounding comes after the unit is chosen, so
// 1048575 bytes print as 1024.0 KiB and not as 1.0 MiB.
std::string human_bytes(std::uint64_t bytes)
{
    static constexpr const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[64];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// Families named on the command line are taken as given, in their order and with repeats, and are
// not tested with chip_supported. Only the default list is filtered by it.
std::vector<unsigned> checked_families(const check_options &options)
{
    if (!options.families.empty())
        return options.families;
    std::vector<unsigned> all;
    for (const auto &chip : chip_families) {
        if (chip_supported(chip.id))
            all.push_back(chip.id);
    }
    return all;
}

// Keeps the order and length of the input, so a name and its id share an index.
std::vector<std::string> family_names(const std::vector<unsigned> &families)
{
    std::vector<std::string> names;
    names.reserve(families.size());
    for (const unsigned id : families)
        names.emplace_back(chip_codename(id));
    return names;
}

// Runs the checks in the order in which they depend on each other and returns the report that main
// prints and turns into an exit status. Facts that no step filled keep their defaults, which the
// conditions below read as not usable.
check_report check_package(const check_options &options)
{
    check_report report;
    const tool_archive tools = read_tool_archive(options.tools.c_str());
    const bool tools_ok = check_tools(report, tools, options);
    image_facts image;
    factory_facts factory;
    // Tests the archive's state and not tools_ok: boot code too large for its partition clears
    // tools_ok, but the block map can still be judged in the same run.
    if (tools.readable && tools.bmap.present && tools.bmap.regular) {
        image = check_bmap(report, tools, options);
        // An image that is not the one the block map describes has no table to judge.
        if (image.usable && image.described)
            factory = check_table(report, tools, options, image);
    }
    // Needs nothing but the archive, so it runs even when the block map is missing or was refused.
    if (tools.readable)
        check_secure_boot(report, tools, options);
    // No estimate for an install that stops at the archive or has no usable image. Fails found in
    // the table or the factory data do not suppress it.
    if (tools_ok && image.usable)
        check_time(report, tools, options, image, factory);
    return report;
}
