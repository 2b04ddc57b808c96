// Threat: an install image compressed wrongly or cut in transfer, decompressed by fwinst-check
// as bmaptool would (by its name), which must give a verdict and never crash, whatever the
// compressed data claims.
// Input: one byte choosing the file name's ending, then the file's bytes.
#include <array>
#include <vector>

#include "fuzz_support.h"
#include "fwinst_check/image_stream.h"

namespace {

constexpr std::array<const char *, 12> NAMES{
    "image.gz", "image.bz2", "image.xz", "image.lzo", "image.zip", "image.lz4",
    "image.zst", "image.tar.gz", "image.tar.lzo", "image.tar.zst", "image.tar.xz", "image.tlz4"};
// Enough to pass any header and a few blocks; a small input may decompress to far more.
constexpr std::size_t READ_LIMIT = std::size_t{16} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size};
    const char *name = NAMES[in.byte() % NAMES.size()];
    const std::string path = fuzz_write_file(fuzz_dir() / name, in.bytes(in.size));
    const image_form form = image_form_of(path);
    FUZZ_CHECK(form.compression != image_compression::none);

    std::string error;
    const unique_image_stream stream = image_stream_open(path.c_str(), form, error);
    FUZZ_CHECK(stream);
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::size_t total = 0;
    for (;;) {
        const std::size_t n = image_stream_read(*stream, buffer.data(), buffer.size());
        FUZZ_CHECK(n <= buffer.size());
        total += n;
        if (n < buffer.size()) {
            // Fewer bytes only at the end: it stays there.
            FUZZ_CHECK(image_stream_read(*stream, buffer.data(), buffer.size()) == 0);
            break;
        }
        if (total >= READ_LIMIT)
            break;
    }
    std::vector<std::string> names;
    std::uint64_t end = 0;
    constexpr std::uint64_t TAR_LENGTH = 1 << 20;
    if (image_stream_list_tar(path.c_str(), form, 0, TAR_LENGTH, names, error, end))
        FUZZ_CHECK(end <= TAR_LENGTH); // the archive's end lies in the bytes it was given
    return 0;
}
