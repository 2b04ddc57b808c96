// Threat: the archive that busybox tar made of the factory directory, whose first block becomes
// the copy header: whatever the directory held, the stamped copy must pass the checks the
// next load makes (name test aside, which only the archive's first member decides), keep the
// archive's bytes, and carry a checksum tar accepts.
// Input: the sequence number of the store, then the archive.
#include <algorithm>

#include "fuzz_support.h"
#include "ksv_factory/factory.h"

namespace {

std::uint32_t le32(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size};
    const std::uint32_t seq = in.le32();
    const std::string_view archive = in.rest();
    const std::string path = fuzz_write_file(fuzz_dir() / "factory.tar", archive);

    factory_store = factory_state{};
    factory_store.seq_num = seq;
    const int result = factory_build_header(path.c_str());
    const std::string image = fuzz_read_file(path);
    if (archive.size() < FACTORY_HEADER_SIZE) {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(image == archive);
        return 0;
    }
    FUZZ_CHECK(result == 0);
    const std::size_t tarsize = archive.size();
    FUZZ_CHECK(image.size() == tarsize + FACTORY_COPY_OVERHEAD);
    const std::string_view header = std::string_view(image).substr(0, FACTORY_HEADER_SIZE);
    // The archive's bytes after its first block, the trailer and the zero bytes.
    FUZZ_CHECK(std::string_view(image).substr(FACTORY_HEADER_SIZE, tarsize - FACTORY_HEADER_SIZE) ==
               archive.substr(FACTORY_HEADER_SIZE));
    FUZZ_CHECK(std::string_view(image).substr(tarsize, FACTORY_HEADER_SIZE) == header);
    FUZZ_CHECK(image.find_first_not_of('\0', tarsize + FACTORY_HEADER_SIZE) == std::string::npos);

    // The header: the first block with the fields stamped, nothing else changed.
    for (std::size_t i = 0; i < FACTORY_HEADER_SIZE; ++i) {
        const bool stamped = (i >= FACTORY_CHKSUM_OFFSET &&
                              i < FACTORY_CHKSUM_OFFSET + FACTORY_CHKSUM_SIZE) ||
                             i >= FACTORY_SEQ_OFFSET;
        if (!stamped)
            FUZZ_CHECK(header[i] == archive[i]);
    }
    FUZZ_CHECK(le32(header, FACTORY_SEQ_OFFSET) == seq + 1);
    FUZZ_CHECK(factory_store.seq_num == seq + 1);
    FUZZ_CHECK(le32(header, FACTORY_TARSIZE_OFFSET) == tarsize);
    FUZZ_CHECK(header.substr(FACTORY_MARKER_OFFSET, 4) == std::string_view("KSV\0", 4));

    // tar's rule: six octal digits, NUL, blank; the sum of the block with the field as blanks.
    const std::string_view chksum = header.substr(FACTORY_CHKSUM_OFFSET, FACTORY_CHKSUM_SIZE);
    FUZZ_CHECK(chksum[6] == '\0' && chksum[7] == ' ');
    std::uint32_t written = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        FUZZ_CHECK(chksum[i] >= '0' && chksum[i] <= '7');
        written = written * 8 + static_cast<std::uint32_t>(chksum[i] - '0');
    }
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < FACTORY_HEADER_SIZE; ++i) {
        const bool in_field =
            i >= FACTORY_CHKSUM_OFFSET && i < FACTORY_CHKSUM_OFFSET + FACTORY_CHKSUM_SIZE;
        sum += in_field ? ' ' : static_cast<std::uint8_t>(header[i]);
    }
    FUZZ_CHECK(written == sum);

    // The copy passes the load's trailer test exactly when its name does.
    factory_header block;
    factory_header trailer;
    std::copy(header.begin(), header.end(), block.begin());
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(tarsize), FACTORY_HEADER_SIZE,
                trailer.begin());
    FUZZ_CHECK(factory_copy_valid(block, &trailer) == factory_name_ok(block));
    return 0;
}
