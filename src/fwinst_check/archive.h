// The tool archive as the installer's tar extractions see it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ksv_common/tool_archive.h"
#include "ksv_customer/customer.h"


// A libarchive reader, freed with its owner.
struct archive;
struct archive_closer {
    void operator()(archive *a) const;
};
using unique_archive = std::unique_ptr<archive, archive_closer>;
// The reader's last error, or "unreadable" when it gives none.
std::string archive_fault(archive *a);

// Bytes kept from the start of the boot code: the values it is checked for lie within.
inline constexpr std::size_t BOOT_CODE_HEAD = 4096;

struct tool_member {
    bool present = false;
    bool regular = false;   // a regular file (not a link, directory or device)
    std::uint64_t size = 0;
    bool complete = false;  // its data could be read to its end
    std::size_t index = 0;  // its place in the archive, counted from 1
};

struct ui_archive {
    tool_member member;
    bool readable = false;  // a tar archive that reads to its end
    std::string error;
    bool has_program = false;
};

struct tool_archive {
    bool opened = false;
    bool readable = false;  // read to its end without a fault
    std::string error;      // what made it unreadable
    bool empty = false;     // zero bytes long
    std::string compression;  // a compression filter the archive was read through, or empty
    std::size_t members = 0;
    tool_member bmap;  // read again through read_tool_member
    tool_member boot_code;
    std::vector<std::uint8_t> boot_code_head;
    tool_member factory_marker;
    ui_archive customer;      // framebuffer displays
    ui_archive customer_drm;  // DRM displays
};

// Reads the tool archive at `path` once, to its end. Later members of the same name replace
// earlier ones, as each extraction leaves the last.
tool_archive read_tool_archive(const char *path);

// Gives the data of the member at `index` (tool_member::index) of the tool archive at `path`
// to `sink`, piece by piece, until the sink returns false. false when it cannot be read to
// its end or the sink stopped.
bool read_tool_member(const char *path, std::size_t index,
                      const std::function<bool(std::string_view)> &sink);

// The path under the directory a whole archive is unpacked into: leading "/" and "./" go.
std::string unpacked_name(std::string name);

// Gives the next bytes of an archive: their start in `*data` and their count; 0 at its end,
// negative on a read fault.
using tar_bytes_source = std::function<long(const void **data)>;
// Member names of the plain tar archive that `source` gives, and in `end` the bytes a reader
// takes of it up to its end-of-archive blocks; in `sizes`, when given, each member's data
// bytes (0 but for regular files that are no hard links). false, with the reason, when it
// does not read as a tar archive to its end.
bool list_tar_names(tar_bytes_source source, std::vector<std::string> &names, std::string &error,
                    std::uint64_t &end, std::vector<std::uint64_t> *sizes = nullptr);

// Member names of the tar archive held in bytes [offset, offset + length) of `path` (a
// factory copy), and in `end` the bytes a reader takes of it up to its end-of-archive
// blocks. false, with the reason, when it does not read as a tar archive to its end.
bool list_tar_region(const char *path, std::uint64_t offset, std::uint64_t length,
                     std::vector<std::string> &names, std::string &error, std::uint64_t &end,
                     std::vector<std::uint64_t> *sizes = nullptr);
