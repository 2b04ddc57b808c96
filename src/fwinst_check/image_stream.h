// A compressed image as bmaptool copy reads it: the compression taken from the file name,
// the decompressed bytes read forward only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class image_compression { none, gzip, bzip2, xz, lzo, zip, lz4, zstd };

struct image_form {
    image_compression compression = image_compression::none;
    bool tar = false;         // a tar archive whose members' data, one after the other, is the image
    const char *program = ""; // what bmaptool runs to decompress it
};

// The form bmaptool gives a file of this name (by its end, case-sensitive).
image_form image_form_of(std::string_view path);
// "gzip", "tar.gz", ... for messages.
std::string image_form_name(const image_form &form);

struct image_stream;
struct image_stream_free {
    void operator()(image_stream *stream) const;
};
using unique_image_stream = std::unique_ptr<image_stream, image_stream_free>;

// The decompressed bytes of `path`, read through libraries only; null with `error` when the
// file cannot be opened.
unique_image_stream image_stream_open(const char *path, const image_form &form, std::string &error);
// Up to `size` bytes, fewer only at the end; 0 at the end, where a fault also ends it (the
// program bmaptool runs stops writing there too): image_stream_fault says what it was.
std::size_t image_stream_read(image_stream &stream, void *buffer, std::size_t size);
const std::string &image_stream_fault(const image_stream &stream);

// Up to `size` bytes at `offset` of the decompressed image (read from its start); fewer at
// its end.
std::string image_stream_read_at(const char *path, const image_form &form, std::uint64_t offset,
                                 std::size_t size);

// Member names of the tar archive in bytes [offset, offset + length) of the decompressed
// image, and in `end` the bytes a reader takes of it up to its end-of-archive blocks; in
// `sizes`, when given, each member's data bytes. false, with the reason, when it does not read
// as a tar archive to its end.
bool image_stream_list_tar(const char *path, const image_form &form, std::uint64_t offset,
                           std::uint64_t length, std::vector<std::string> &names,
                           std::string &error, std::uint64_t &end,
                           std::vector<std::uint64_t> *sizes = nullptr);
