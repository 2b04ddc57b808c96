// Decompression through libarchive's own filters (no filter that starts another program) and
// liblzo2 for lzop files.
#include "fwinst_check/image_stream.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "fwinst_check/archive.h"
#include "fwinst_check/lzop.h"
#include "ksv_common/unique_fd.h"

namespace {

// The members are read in the loops over the tables, which cppcheck does not follow.
struct suffix_form {
    std::string_view suffix;        // cppcheck-suppress unusedStructMember
    image_compression compression;  // cppcheck-suppress unusedStructMember
    bool tar;                       // cppcheck-suppress unusedStructMember
};

// bmaptool's tests in its order: the first that matches decides. A plain ".gz" is gzip only
// where the name does not end in ".tar.gz", and so on.
constexpr std::array<suffix_form, 22> SUFFIXES{{
    {".tar.gz", image_compression::gzip, true},
    {".tgz", image_compression::gzip, true},
    {".gzip", image_compression::gzip, false},
    {".gz", image_compression::gzip, false},
    {".tar.bz2", image_compression::bzip2, true},
    {".tbz", image_compression::bzip2, true},
    {".tbz2", image_compression::bzip2, true},
    {".tb2", image_compression::bzip2, true},
    {".bz2", image_compression::bzip2, false},
    {".tar.xz", image_compression::xz, true},
    {".txz", image_compression::xz, true},
    {".xz", image_compression::xz, false},
    {".tar.lzo", image_compression::lzo, true},
    {".tzo", image_compression::lzo, true},
    {".lzo", image_compression::lzo, false},
    {".zip", image_compression::zip, false},
    {".tar.lz4", image_compression::lz4, true},
    {".tlz4", image_compression::lz4, true},
    {".lz4", image_compression::lz4, false},
    {".tar.zst", image_compression::zstd, true},
    {".tzst", image_compression::zstd, true},
    {".zst", image_compression::zstd, false},
}};

// Ties a compression to its name in messages, the program bmaptool runs and the libarchive filters
// that stand in for that program. `filters` is empty for lzo because lzop_read does that work.
struct compression_facts {
    image_compression compression;  // cppcheck-suppress unusedStructMember
    const char *name;
    const char *program;
    std::initializer_list<int> filters;  // what the program decompresses
};

// gzip -d also undoes compress(1); xz -d also .lzma and lzip; zstd -d as Debian builds it
// also gzip, xz, lzma and lz4; funzip the first member of a zip, or gzip.
const std::array<compression_facts, 7> COMPRESSIONS{{
    {image_compression::gzip, "gzip", "gzip", {ARCHIVE_FILTER_GZIP, ARCHIVE_FILTER_COMPRESS}},
    {image_compression::bzip2, "bzip2", "bzip2", {ARCHIVE_FILTER_BZIP2}},
    {image_compression::xz, "xz", "xz", {ARCHIVE_FILTER_XZ, ARCHIVE_FILTER_LZMA, ARCHIVE_FILTER_LZIP}},
    {image_compression::lzo, "lzo", "lzop", {}},
    {image_compression::zip, "zip", "funzip", {ARCHIVE_FILTER_GZIP}},
    {image_compression::lz4, "lz4", "lz4", {ARCHIVE_FILTER_LZ4}},
    {image_compression::zstd, "zst", "zstd",
     {ARCHIVE_FILTER_ZSTD, ARCHIVE_FILTER_GZIP, ARCHIVE_FILTER_XZ, ARCHIVE_FILTER_LZMA,
      ARCHIVE_FILTER_LZ4}},
}};

// `none` has no row and falls through to gzip's, so image_form_name tests for it first. A stream
// opened with `none` would be treated as gzip.
const compression_facts &facts_of(image_compression compression)
{
    for (const auto &facts : COMPRESSIONS) {
        if (facts.compression == compression)
            return facts;
    }
    return COMPRESSIONS[0];
}

// Both libarchive's read size on the descriptor and the size of the buffer that feeds it lzop
// data.
constexpr std::size_t FILE_READ_BLOCK = std::size_t{1} << 20;
// Reads of decompressed bytes that are dropped or handed to tar.
constexpr std::size_t SKIP_BLOCK = std::size_t{64} << 10;

// Enables a filter built into the library; false where it would start a program.
bool enable_filter(archive *a, int code)
{
    // Only ARCHIVE_OK counts: libarchive answers ARCHIVE_WARN when it could handle the format only
    // through an external program.
    switch (code) {
    case ARCHIVE_FILTER_GZIP: return archive_read_support_filter_gzip(a) == ARCHIVE_OK;
    case ARCHIVE_FILTER_COMPRESS: return archive_read_support_filter_compress(a) == ARCHIVE_OK;
    case ARCHIVE_FILTER_BZIP2: return archive_read_support_filter_bzip2(a) == ARCHIVE_OK;
    case ARCHIVE_FILTER_XZ: return archive_read_support_filter_xz(a) == ARCHIVE_OK;
    case ARCHIVE_FILTER_LZMA: return archive_read_support_filter_lzma(a) == ARCHIVE_OK;
    case ARCHIVE_FILTER_LZIP: return archive_read_support_filter_lzip(a) == ARCHIVE_OK;
    case ARCHIVE_FILTER_LZ4: return archive_read_support_filter_lz4(a) == ARCHIVE_OK;
    case ARCHIVE_FILTER_ZSTD: return archive_read_support_filter_zstd(a) == ARCHIVE_OK;
    default: return false;
    }
}

}  // namespace

// One open image and its position. `fd` is declared before the two readers that use its number, so
// it is destroyed after them. Once reading has started the object must stay at its address,
// because libarchive holds a pointer to it as lzop_source's argument.
struct image_stream {
    image_form form;
    unique_fd fd;
    unique_archive a;
    unique_lzop_reader lzop;
    // Format detection waits for the first image_stream_read, so opening reports only that the
    // file could not be opened.
    bool started = false;
    // Set at the ordinary end and on a fault alike; `fault` tells the two apart.
    bool ended = false;
    // True while libarchive stands on an entry whose data belongs to the image and is not used up.
    bool in_member = false;
    std::string fault;
    std::vector<std::uint8_t> lzop_out;  // what a tar of an lzop file reads from
};

void image_stream_free::operator()(image_stream *stream) const
{
    delete stream;  // NOLINT(cppcoreguidelines-owning-memory): the owner's deleter
}

image_form image_form_of(std::string_view path)
{
    for (const auto &form : SUFFIXES) {
        if (path.ends_with(form.suffix))
            return {form.compression, form.tar, facts_of(form.compression).program};
    }
    // No suffix matched. "disk.tar" ends up here too: only compressed tar names are in the table,
    // so it counts as a plain image.
    return {};
}

std::string image_form_name(const image_form &form)
{
    if (form.compression == image_compression::none)
        return form.tar ? "tar" : "none";
    const std::string name = facts_of(form.compression).name;
    return form.tar ? "tar." + name : name;
}

namespace {

// Stops the stream and keeps the first reason, since later ones tend to be its consequences.
void end_with(image_stream &s, std::string fault)
{
    s.ended = true;
    if (s.fault.empty())
        s.fault = std::move(fault);
}

// A tar reader's source: the lzop file's decompressed bytes.
la_ssize_t lzop_source(archive * /*a*/, void *stream, const void **buffer)
{
    // Returning 0 means end of input to libarchive, so a damaged lzop block looks like a short
    // file to it. image_stream_read asks lzop_fault afterwards for the real reason. The buffer
    // stays valid until the next call, as libarchive requires.
    auto &s = *static_cast<image_stream *>(stream);
    *buffer = s.lzop_out.data();
    return static_cast<la_ssize_t>(lzop_read(*s.lzop, s.lzop_out.data(), s.lzop_out.size()));
}

// The library's reader on the open file, with the program's filters only.
bool start_archive(image_stream &s)
{
    s.a.reset(archive_read_new());
    if (!s.a) {
        end_with(s, "out of memory");
        return false;
    }
    archive *a = s.a.get();
    const compression_facts &facts = facts_of(s.form.compression);
    // Only this program's filters are enabled, so data in another compression goes unrecognised
    // and start_data can turn it down.
    for (const int code : facts.filters) {
        if (!enable_filter(a, code)) {
            end_with(s, std::string("this libarchive has no built-in ") + facts.name + " filter");
            return false;
        }
    }
    // Reached only for a tar inside an lzop file, as image_stream_read serves a plain one without
    // libarchive. The source delivers decompressed bytes, so tar is the only format needed and no
    // filter is.
    if (s.form.compression == image_compression::lzo) {
        archive_read_support_format_tar(a);
        // Sized before the open, which may already call lzop_source to look at the first bytes.
        s.lzop_out.resize(FILE_READ_BLOCK);
        if (archive_read_open(a, &s, nullptr, lzop_source, nullptr) != ARCHIVE_OK) {
            end_with(s, archive_fault(a));
            return false;
        }
        return true;
    }
    if (s.form.tar) {
        archive_read_support_format_tar(a);
    } else if (s.form.compression == image_compression::zip) {
        // The streamable zip reader goes forward from member to member without the directory at
        // the file's end. The raw format is there for gzip data under a .zip name; it bids lowest,
        // so a real zip is still read as one.
        archive_read_support_format_zip_streamable(a);
        archive_read_support_format_raw(a);
    } else {
        archive_read_support_format_raw(a);
    }
    if (archive_read_open_fd(a, s.fd.get(), FILE_READ_BLOCK) != ARCHIVE_OK) {
        end_with(s, archive_fault(a));
        return false;
    }
    return true;
}

// The first header, and whether what lies under it is what the program reads.
bool start_data(image_stream &s)
{
    archive *a = s.a.get();
    archive_entry *entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    const compression_facts &facts = facts_of(s.form.compression);
    if (status == ARCHIVE_EOF) {
        end_with(s, s.form.tar ? "no tar members" : "no data");
        return false;
    }
    // libarchive's codes fall as they get worse (warn -20, failed -25, fatal -30), so a mere
    // warning passes.
    if (status < ARCHIVE_WARN) {
        end_with(s, s.form.tar ? std::string("not a tar archive under ") + facts.name + " (" +
                                     archive_fault(a) + ")"
                               : archive_fault(a));
        return false;
    }
    // The count includes the pass-through filter at the bottom: a gzip file has 2 filters and 1
    // layer, a plain zip 1 filter and 0 layers.
    const int layers = archive_filter_count(a) - 1;
    // The format is known only once the first header has been read.
    const bool zip_member = archive_format(a) == ARCHIVE_FORMAT_ZIP;
    if (zip_member) {
        // funzip inflates or copies a member; other methods and encryption it refuses.
        const char *format = archive_format_name(a);
        // libarchive puts the member's method in this name, which is what the searches below look
        // for. A string_view must not be built from null, hence the empty text.
        const std::string_view name = format ? format : "";
        if (layers != 0 || archive_entry_is_encrypted(entry) ||
            (name.find("deflation") == std::string_view::npos &&
             name.find("uncompressed") == std::string_view::npos)) {
            end_with(s, std::string("a zip member funzip does not extract (") +
                            std::string(name) + ")");
            return false;
        }
        s.in_member = true;  // the first member only
        return true;
    }
    // libarchive saw no compression here, so the layer check below would refuse every such file.
    // If the first entry is a directory or a link, in_member stays false and read_archive moves on
    // to the next header.
    if (s.form.compression == image_compression::lzo) {
        s.in_member = archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry);
        return true;
    }
    // With a single layer, filter 0 is that layer. Gzip data named .xz has none, because only xz's
    // filters were enabled, and ends as "not data xz decompresses". Data gzipped twice has two
    // layers and is refused as well.
    const int code = layers >= 1 ? archive_filter_code(a, 0) : ARCHIVE_FILTER_NONE;
    const bool known = std::find(facts.filters.begin(), facts.filters.end(), code) != facts.filters.end();
    if (layers != 1 || !known) {
        end_with(s, layers > 1 ? std::string("compressed more than once: ") + facts.program +
                                     " undoes one layer"
                               : std::string("not data ") + facts.program + " decompresses");
        return false;
    }
    // Without tar, the raw format presents the whole decompressed data as one entry, so there is
    // always something to read.
    s.in_member = !s.form.tar || archive_entry_filetype(entry) == AE_IFREG;
    if (s.form.tar && archive_entry_hardlink(entry))
        s.in_member = false;  // tar -O writes nothing for a hard link
    return true;
}

// The next tar member tar -O writes out; false at the end.
bool next_member(image_stream &s)
{
    archive_entry *entry = nullptr;
    // Directories, links and other entries that add nothing to the image are passed over.
    // libarchive itself skips any data left of the entry before.
    for (;;) {
        const int status = archive_read_next_header(s.a.get(), &entry);
        if (status == ARCHIVE_EOF) {
            s.ended = true;
            return false;
        }
        if (status < ARCHIVE_WARN) {
            end_with(s, archive_fault(s.a.get()));
            return false;
        }
        if (archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry))
            return true;
    }
}

// Joins the members' data without a gap. With members of 600 and 500 bytes and a request for 1000,
// it takes 600, moves to the second member and takes 400; the next call gets the last 100. A short
// count therefore means the stream has ended.
std::size_t read_archive(image_stream &s, std::uint8_t *out, std::size_t size)
{
    std::size_t got = 0;
    while (got < size && !s.ended) {
        if (!s.in_member) {
            if (!s.form.tar || !next_member(s))
                break;
            s.in_member = true;
        }
        const la_ssize_t n = archive_read_data(s.a.get(), out + got, size - got);
        // Bytes already placed in `out` are still returned, so the caller gets everything up to
        // the damage.
        if (n < 0) {
            end_with(s, archive_fault(s.a.get()));
            break;
        }
        // Zero is the end of one member, not of the archive. Only a tar goes on; the other forms
        // end here, so a zip's later members are never read.
        if (n == 0) {
            s.in_member = false;
            if (!s.form.tar)
                s.ended = true;
            continue;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

unique_image_stream image_stream_open(const char *path, const image_form &form, std::string &error)
{
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = std::strerror(errno);
        return nullptr;
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    unique_image_stream stream(new image_stream);
    stream->form = form;
    stream->fd = std::move(fd);
    return stream;
}

// Takes one of three routes: a plain lzop file straight from lzop_read, a tar in lzop through
// libarchive fed by lzop_source, and everything else through libarchive on the descriptor.
std::size_t image_stream_read(image_stream &s, void *buffer, std::size_t size)
{
    auto *out = static_cast<std::uint8_t *>(buffer);
    if (!s.started) {
        // Set before the attempt, so a failed start is not repeated. Each failure below goes
        // through end_with, and later calls return 0 at the `ended` test.
        s.started = true;
        if (s.form.compression == image_compression::lzo) {
            std::string fault;
            // Must come before start_archive, since lzop_source dereferences this reader as soon
            // as libarchive asks for data.
            s.lzop = lzop_open(s.fd.get(), fault);
            if (!s.lzop) {
                end_with(s, fault);
                return 0;
            }
        }
        if ((s.form.compression != image_compression::lzo || s.form.tar) &&
            (!start_archive(s) || !start_data(s)))
            return 0;
    }
    if (s.ended)
        return 0;
    if (s.lzop && !s.form.tar) {
        const std::size_t got = lzop_read(*s.lzop, out, size);
        // lzop_read comes up short only at the end or on a fault. The text copied here is empty at
        // an ordinary end.
        if (got < size) {
            s.ended = true;
            s.fault = lzop_fault(*s.lzop);
        }
        return got;
    }
    const std::size_t got = read_archive(s, out, size);
    // Picks up the damage that libarchive saw only as an end of input, unless a reason is already
    // recorded.
    if (s.lzop && s.fault.empty() && !lzop_fault(*s.lzop).empty())
        s.fault = lzop_fault(*s.lzop);
    return got;
}

const std::string &image_stream_fault(const image_stream &stream)
{
    return stream.fault;
}

namespace {

// Reads and drops the next `count` bytes; false when the stream ends first.
bool skip_bytes(image_stream &stream, std::uint64_t count)
{
    // The stream cannot seek, so everything before an offset has to be decompressed and thrown
    // away. 150000 bytes go as 65536, 65536 and 18928. A count of 0 succeeds without touching the
    // stream.
    std::array<std::uint8_t, SKIP_BLOCK> skip{};
    while (count > 0) {
        // The minimum is taken in 64 bits and only then narrowed, so a large count is not cut off
        // where size_t has 32 bits.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, skip.size()));
        const std::size_t n = image_stream_read(stream, skip.data(), want);
        if (n == 0)
            return false;
        count -= n;
    }
    return true;
}

}  // namespace

std::string image_stream_read_at(const char *path, const image_form &form, std::uint64_t offset,
                                 std::size_t size)
{
    std::string error;
    // Each call opens the file again and decompresses from its start, so the cost grows with
    // `offset`. An empty result may mean a file that does not open as well as an offset past the
    // end.
    const unique_image_stream stream = image_stream_open(path, form, error);
    if (!stream)
        return {};
    if (!skip_bytes(*stream, offset))
        return {};
    std::string bytes(size, '\0');
    // Cuts off the zero bytes that were not overwritten when the stream ended early.
    bytes.resize(image_stream_read(*stream, bytes.data(), size));
    return bytes;
}

namespace {

// A window on a stream that already stands at the window's first byte. `buffer` must not be empty,
// or the first read would look like the end.
struct stream_region {
    image_stream *stream = nullptr;
    std::uint64_t left = 0;
    std::vector<std::uint8_t> buffer;
};

long stream_region_read(stream_region &region, const void **buffer)
{
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(region.left, region.buffer.size()));
    // Returns 0 at the end of the window or of the stream, whichever comes first. n is at most
    // `left`, so the subtraction below cannot wrap.
    const std::size_t n = want ? image_stream_read(*region.stream, region.buffer.data(), want) : 0;
    region.left -= n;
    *buffer = region.buffer.data();
    return static_cast<long>(n);
}

}  // namespace

bool image_stream_list_tar(const char *path, const image_form &form, std::uint64_t offset,
                           std::uint64_t length, std::vector<std::string> &names,
                           std::string &error, std::uint64_t &end,
                           std::vector<std::uint64_t> *sizes)
{
    // Reset before anything can fail, so an early return leaves no names or end from a previous
    // call. `sizes` is only passed on to list_tar_names.
    names.clear();
    end = 0;
    const unique_image_stream stream = image_stream_open(path, form, error);
    if (!stream)
        return false;
    if (!skip_bytes(*stream, offset)) {
        error = "the image ends before it";
        return false;
    }
    stream_region region;
    region.stream = stream.get();
    region.left = length;
    region.buffer.resize(SKIP_BLOCK);
    // The lambda borrows `region`, which in turn points at `stream`; both live until the call
    // returns. The listing cannot run past offset + length, because the region then reports its
    // end.
    return list_tar_names([&region](const void **data) { return stream_region_read(region, data); },
                          names, error, end, sizes);
}
