// Tar reading through libarchive, tar formats only (ustar, pax, GNU, v7).
#include "fwinst_check/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "ksv_common/unique_fd.h"

// Reads tar archives through libarchive in three ways: one walk over the whole tool archive that
// records the members it knows by name, a second walk that streams one member found by its index,
// and a listing of the names in a plain tar supplied by a callback or by a byte region of a file.
// The index noted in the first walk is what the second counts to, so both number the headers from
// 1. A UI archive is parsed during the first walk, with the outer reader as the byte source of an
// inner one. Header warnings are accepted, and a full walk succeeds when it ends in ARCHIVE_EOF.
void archive_closer::operator()(archive *a) const
{
    archive_read_free(a);
}

// The text is copied out of the reader's own storage, so the result stays valid after the reader
// is freed.
std::string archive_fault(archive *a)
{
    const char *text = archive_error_string(a);
    return text ? text : "unreadable";
}

namespace {

constexpr std::size_t READ_BLOCK = std::size_t{64} << 10;

// A reader of tar archives. Compressed archives are read only through the filters built
// into the library: none of them starts another program.
unique_archive new_tar_reader()
{
    // An empty pointer goes back to the caller, which reports it as "out of memory"; archive_fault
    // needs a reader to ask.
    unique_archive a(archive_read_new());
    if (!a)
        return a;
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_filter_zstd(a.get());
    return a;
}

// Reads the current member's data as far as `keep` wants it (up to `limit` bytes) and skips
// the rest: a sparse member of any size costs what the archive stores of it.
bool read_member(archive *a, tool_member &member, std::string *keep, std::size_t limit)
{
    std::array<char, READ_BLOCK> chunk;
    // With a null `keep` the loop is passed over and the member is skipped whole, which still
    // shows whether its data can be read.
    while (keep && keep->size() < limit) {
        // Never asks for more than is left to keep: with a limit of 4096 and 1000 bytes held,
        // `want` is 3096, so `keep` cannot outgrow `limit`.
        const std::size_t want = std::min(chunk.size(), limit - keep->size());
        const la_ssize_t n = archive_read_data(a, chunk.data(), want);
        if (n < 0)
            return false;
        // The member ended before the limit was reached, so there is nothing left to skip.
        if (n == 0) {
            member.complete = true;
            return true;
        }
        keep->append(chunk.data(), static_cast<std::size_t>(n));
    }
    // libarchive's codes fall as the fault grows worse, so anything below ARCHIVE_WARN is a
    // failure, while a warning still counts as read.
    if (archive_read_data_skip(a) < ARCHIVE_WARN)
        return false;
    member.complete = true;
    return true;
}

// The outer archive's current member as the source of a nested archive.
la_ssize_t nested_read(archive * /*inner*/, void *outer, const void **buffer)
{
    // The inner reader goes on using this buffer after the callback returns, until it asks for
    // more, so it cannot be an ordinary local. It is shared by the whole thread: two nested
    // readers in use at once on one thread would overwrite each other's bytes.
    static thread_local std::array<char, READ_BLOCK> chunk;
    const la_ssize_t n = archive_read_data(static_cast<archive *>(outer), chunk.data(), chunk.size());
    *buffer = chunk.data();
    // The count passes through unchanged: 0 ends the inner archive where the outer member ends,
    // and a negative value is a read error to the inner reader too.
    return n;
}

// A UI archive member, read as a tar archive from the outer one's data. A fault of the
// outer archive shows on its next read.
void read_ui_archive(archive *outer, ui_archive &ui)
{
    // A second member of the same name arrives with the same `ui`, so what the first one left is
    // cleared. `ui.member` is filled in by the caller.
    ui.readable = false;
    ui.error.clear();
    ui.has_program = false;
    unique_archive inner = new_tar_reader();
    if (!inner || archive_read_open(inner.get(), outer, nullptr, nested_read, nullptr) != ARCHIVE_OK) {
        ui.error = inner ? archive_fault(inner.get()) : "out of memory";
        return;
    }
    archive_entry *entry = nullptr;
    int status;
    while ((status = archive_read_next_header(inner.get(), &entry)) == ARCHIVE_OK ||
           status == ARCHIVE_WARN) {
        const char *name = archive_entry_pathname(entry);
        // The last entry with this unpacked name decides: a regular file followed by a symbolic
        // link of the same name leaves the flag false.
        if (name && unpacked_name(name) == UI_PROGRAM)
            ui.has_program = archive_entry_filetype(entry) == AE_IFREG;
        if (archive_read_data_skip(inner.get()) < ARCHIVE_WARN) {
            status = ARCHIVE_FATAL;
            break;
        }
    }
    // Any other status means the walk broke off, even when the program had already been seen by
    // then.
    ui.readable = status == ARCHIVE_EOF;
    if (!ui.readable)
        ui.error = archive_fault(inner.get());
}

// Starts from a blank record, so `complete` is false until read_member sets it; it must therefore
// run before read_member, not after. A size that is unset or not positive is recorded as 0.
void note_member(tool_member &member, archive_entry *entry, std::size_t index)
{
    member = tool_member{};
    member.present = true;
    member.index = index;
    member.regular = archive_entry_filetype(entry) == AE_IFREG;
    member.size = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                      ? static_cast<std::uint64_t>(archive_entry_size(entry))
                      : 0;
}

}  // namespace

std::string unpacked_name(std::string name)
{
    // Repeats because dropping one prefix can uncover another: ".//./a" becomes "/./a", then
    // "./a", then "a". A leading "../" is neither prefix and stays.
    for (;;) {
        if (name.starts_with("/"))
            name.erase(0, 1);
        else if (name.starts_with("./"))
            name.erase(0, 2);
        else
            return name;
    }
}

tool_archive read_tool_archive(const char *path)
{
    tool_archive tools;
    const unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        tools.error = std::strerror(errno);
        return tools;
    }
    // Set ahead of the checks below, so a caller can tell a path that could not be opened from one
    // that is no regular file or is empty.
    tools.opened = true;
    if (!S_ISREG(st.st_mode)) {
        tools.error = "not a regular file";
        return tools;
    }
    if (st.st_size == 0) {
        tools.empty = true;
        tools.error = "an empty file";
        return tools;
    }
    // Declared after `fd`, so the reader is freed before the descriptor it reads from is closed.
    unique_archive a = new_tar_reader();
    if (!a || archive_read_open_fd(a.get(), fd.get(), READ_BLOCK) != ARCHIVE_OK) {
        tools.error = a ? archive_fault(a.get()) : "out of memory";
        return tools;
    }

    archive_entry *entry = nullptr;
    int status;
    bool data_ok = true;
    // `data_ok` is tested first: after a data fault no further header is read, and the reader's
    // error text still describes that fault.
    while (data_ok && ((status = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK ||
                       status == ARCHIVE_WARN)) {
        // Counted before it is used as an index, which makes the first member 1, as
        // read_tool_member expects.
        ++tools.members;
        if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_NONE)
            tools.compression = archive_filter_name(a.get(), 0);
        const char *raw = archive_entry_pathname(entry);
        // Compared as stored: the prefixes that unpacked_name drops from a UI archive's entries
        // are kept here.
        const std::string_view name = raw ? raw : "";
        if (name == TOOL_BMAP) {
            note_member(tools.bmap, entry, tools.members);
            // Nothing is kept of the block map. This shows that its data can be read, and
            // read_tool_member fetches it later by the index noted above.
            data_ok = read_member(a.get(), tools.bmap, nullptr, 0);
        } else if (name == TOOL_BOOT_CODE) {
            note_member(tools.boot_code, entry, tools.members);
            std::string head;
            // `head` is shorter than BOOT_CODE_HEAD when the member is, so users of boot_code_head
            // must check its size.
            data_ok = read_member(a.get(), tools.boot_code, &head, BOOT_CODE_HEAD);
            tools.boot_code_head.assign(head.begin(), head.end());
        } else if (name == TOOL_FACTORY_MARKER) {
            note_member(tools.factory_marker, entry, tools.members);
            data_ok = read_member(a.get(), tools.factory_marker, nullptr, 0);
        } else if (name == ui_archive_name(display_kind::framebuffer) ||
                   name == ui_archive_name(display_kind::drm)) {
            ui_archive &ui = name == ui_archive_name(display_kind::framebuffer)
                                 ? tools.customer
                                 : tools.customer_drm;
            // A fault inside the UI archive is noted in `ui` and does not end the walk. `entry`
            // still describes the outer member afterwards, since the inner reader has entries of
            // its own.
            read_ui_archive(a.get(), ui);
            note_member(ui.member, entry, tools.members);
            // The rest of the member, whatever the UI archive's reader left of it.
            data_ok = read_member(a.get(), ui.member, nullptr, 0);
        } else {
            data_ok = archive_read_data_skip(a.get()) >= ARCHIVE_WARN;
        }
    }
    // Both are needed: after a data fault `status` still holds the good result of the last header.
    tools.readable = data_ok && status == ARCHIVE_EOF;
    if (!tools.readable)
        tools.error = archive_fault(a.get());
    return tools;
}

bool read_tool_member(const char *path, std::size_t index,
                      const std::function<bool(std::string_view)> &sink)
{
    const unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    unique_archive a = new_tar_reader();
    if (!fd || !a || archive_read_open_fd(a.get(), fd.get(), READ_BLOCK) != ARCHIVE_OK)
        return false;
    archive_entry *entry = nullptr;
    // Counts headers just as read_tool_archive does, so `index` fits only the same archive. Index
    // 0 or one past the last member runs into the end of the archive and gives false.
    for (std::size_t at = 1;; ++at) {
        const int status = archive_read_next_header(a.get(), &entry);
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return false;
        if (at == index)
            break;
        if (archive_read_data_skip(a.get()) < ARCHIVE_WARN)
            return false;
    }
    std::array<char, READ_BLOCK> chunk;
    for (;;) {
        // An empty member gives 0 at once: the result is true and the sink is not called. Each
        // piece lies in `chunk` and is overwritten by the next read, so a sink must copy what it
        // wants to keep.
        const la_ssize_t n = archive_read_data(a.get(), chunk.data(), chunk.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!sink(std::string_view(chunk.data(), static_cast<std::size_t>(n))))
            return false;
    }
}

namespace {

la_ssize_t source_read(archive * /*reader*/, void *source, const void **buffer)
{
    return (*static_cast<tar_bytes_source *>(source))(buffer);
}

}  // namespace

bool list_tar_names(tar_bytes_source source, std::vector<std::string> &names,
                    std::string &error, std::uint64_t &end, std::vector<std::uint64_t> *sizes)
{
    names.clear();
    end = 0;
    if (sizes)
        sizes->clear();
    // No decompression filter is enabled here, unlike in new_tar_reader, so a compressed archive
    // is refused and the byte count taken at the end is in the source's own bytes.
    const unique_archive a(archive_read_new());
    if (!a) {
        error = "out of memory";
        return false;
    }
    archive_read_support_format_tar(a.get());
    if (archive_read_open(a.get(), &source, nullptr, source_read, nullptr) != ARCHIVE_OK) {
        error = archive_fault(a.get());
        return false;
    }
    archive_entry *entry = nullptr;
    int status;
    while ((status = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK ||
           status == ARCHIVE_WARN) {
        // An entry without a name is left out of both lists, so names[i] and sizes[i] belong
        // together.
        if (const char *name = archive_entry_pathname(entry)) {
            names.emplace_back(name);
            if (sizes)
                sizes->push_back(archive_entry_filetype(entry) == AE_IFREG &&
                                         !archive_entry_hardlink(entry)
                                     ? static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)))
                                     : 0);
        }
        if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) {
            status = ARCHIVE_FATAL;
            break;
        }
    }
    // On a fault `names` keeps what was listed so far, while `end` stays 0.
    if (status != ARCHIVE_EOF) {
        error = archive_fault(a.get());
        return false;
    }
    // What the format consumed, its end-of-archive blocks included (not what was read ahead).
    end = static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_filter_bytes(a.get(), 0)));
    return true;
}

namespace {

// A window on an open file: `at` moves from the region's start towards `end`, both counted from
// the start of the file. The descriptor is borrowed, and `chunk` holds the bytes last handed out
// until the next read.
struct region_source {
    int fd;
    std::uint64_t at;
    std::uint64_t end;
    std::array<char, READ_BLOCK> chunk;
};

long region_read(region_source *source, const void **buffer)
{
    *buffer = source->chunk.data();
    // Stops at the region's end even if the file goes on: with `at` 100000 and `end` 150000 it
    // asks for 50000 bytes, and the next call gives 0.
    const std::uint64_t want = std::min<std::uint64_t>(source->chunk.size(), source->end - source->at);
    if (want == 0)
        return 0;
    // A file that ends inside the region gives 0 here, which the tar reader takes as the end of
    // its input.
    const ssize_t n = ::pread(source->fd, source->chunk.data(), want, static_cast<off_t>(source->at));
    if (n < 0)
        return -1;
    source->at += static_cast<std::uint64_t>(n);
    return n;
}

}  // namespace

bool list_tar_region(const char *path, std::uint64_t offset, std::uint64_t length,
                     std::vector<std::string> &names, std::string &error, std::uint64_t &end,
                     std::vector<std::uint64_t> *sizes)
{
    // Cleared here as well, because a failed open returns before list_tar_names gets to do it.
    names.clear();
    end = 0;
    const unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = std::strerror(errno);
        return false;
    }
    auto source = std::make_unique<region_source>();
    source->fd = fd.get();
    source->at = offset;
    source->end = offset + length;
    // `end` comes back relative to the region: a tar that takes 10240 bytes at offset 4096 gives
    // 10240, not 14336.
    return list_tar_names(
        [&source](const void **data) { return region_read(source.get(), data); }, names, error,
        end, sizes);
}
