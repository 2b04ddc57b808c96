// Threat: the life-time node of the eMMC driver, the text of a card's wear estimates: a worn
// card must be refused, and no text may crash the check.
// Input: the node's contents.
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "fuzz_support.h"
#include "ksv_common/wear.h"

namespace {

// What the check reads: the first line, at most 19 characters, up to a NUL.
std::string first_line(std::string_view text)
{
    std::string line(text.substr(0, 19));
    if (const auto end = line.find('\n'); end != std::string::npos)
        line.resize(end + 1);
    return line.substr(0, line.find('\0'));
}

// One hexadecimal estimate from `pos` on, as scanf's %x reads it; false when there is none.
// `value` saturates at 2^64 - 1.
bool next_estimate(const char *&pos, unsigned long long &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtoull(pos, &end, 16);
    if (end == pos)
        return false;
    // "0x" without a digit after it: scanf takes the x as the prefix, strtoull leaves it.
    if ((*end == 'x' || *end == 'X') && end[-1] == '0' && (end - 1 == pos || std::isspace(
                                                               static_cast<unsigned char>(end[-2]))))
        ++end;
    pos = end;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::string node = fuzz_write_file(fuzz_dir() / "life_time", text);
    const int result = get_emmc_life_time(node.c_str());
    FUZZ_CHECK(result == 0 || result == -1);

    // The estimates a card can report are bytes (the driver prints "0x%02x 0x%02x"); for
    // values of up to 31 bits the threshold holds as written. A sign is no estimate.
    const std::string line = first_line(text);
    if (line.find_first_of("+-") != std::string::npos)
        return 0;
    const char *pos = line.c_str();
    unsigned long long slc = 0;
    unsigned long long mlc = 0;
    if (next_estimate(pos, slc))
        next_estimate(pos, mlc);
    constexpr unsigned long long largest = 0x7FFFFFFF;
    if (slc > largest || mlc > largest)
        return 0;
    const bool worn = slc >= MMC_LIFE_TIME_THRESHOLD || mlc >= MMC_LIFE_TIME_THRESHOLD;
    FUZZ_CHECK(result == (worn ? -1 : 0));
    return 0;
}
