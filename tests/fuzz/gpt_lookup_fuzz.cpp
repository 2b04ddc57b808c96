// Threat: a partition table on the eMMC that another image or a worn card left behind, read by
// the factory store's lookup of "factory" before anything is written.
// Input: a name length byte, the name, then the device's first bytes (header and entry array).
#include <cstring>

#include "fuzz_support.h"
#include "ksv_common/gpt.h"

namespace {

constexpr std::size_t ENTRY_FIRST = 1024;
constexpr std::size_t ENTRY_END = 17408;
constexpr std::size_t ENTRY_SIZE = 128;
constexpr std::uint64_t UNTOUCHED = 0x5A5A5A5A5A5A5A5AULL;

std::uint64_t le64(std::string_view bytes, std::size_t at)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value |= std::uint64_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
    return value;
}

// The first entry whose UTF-16LE name begins with `name`, as the device holds them; npos when
// none does or the device ends before it.
std::size_t matching_entry(std::string_view device, std::string_view name)
{
    std::string wide;
    for (const char c : name) {
        wide.push_back(c);
        wide.push_back('\0');
    }
    for (std::size_t at = ENTRY_FIRST; at < ENTRY_END; at += ENTRY_SIZE) {
        if (at + ENTRY_SIZE > device.size())
            return std::string_view::npos;
        if (device.substr(at + 56, wide.size()) == wide)
            return at;
    }
    return std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size};
    const std::size_t name_length = in.byte() % 40;
    const std::string name(in.bytes(name_length));
    const std::string_view device = in.rest();
    const std::string path = fuzz_write_file(fuzz_dir() / "mmcblk0", device);

    std::uint64_t offset = UNTOUCHED;
    std::uint64_t length = UNTOUCHED;
    const int result = get_part_info_from_GPT_table(path.c_str(), name.c_str(), &offset, &length);

    // A name is compared up to its first NUL, and has 1 to 36 characters.
    const std::string_view used(name.c_str());
    const std::size_t entry =
        used.empty() || used.size() > 36 ? std::string_view::npos : matching_entry(device, used);
    if (entry == std::string_view::npos) {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(offset == UNTOUCHED && length == UNTOUCHED);
        return 0;
    }
    // The first matching entry is the partition when its blocks are a range past the entry
    // array (block 34 on) whose bytes have 64-bit offsets; any other entry yields no
    // partition, never a range somewhere else.
    const std::uint64_t first = le64(device, entry + 32);
    const std::uint64_t last = le64(device, entry + 40);
    const bool range = first >= 34 && first <= last && last < (std::uint64_t{1} << 55);
    FUZZ_CHECK(result == (range ? 0 : -1));
    if (result == 0) {
        FUZZ_CHECK(offset == first * 512);
        FUZZ_CHECK(length == (last - first + 1) * 512);
    } else {
        FUZZ_CHECK(offset == UNTOUCHED && length == UNTOUCHED);
    }
    return 0;
}
