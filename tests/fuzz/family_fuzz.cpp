// Threat: the SoC family line of sysfs on an unknown or future board: the family decides the
// boot code offset of the secure-boot check, so only a known codename may select one.
// Input: the family node's contents.
#include <array>
#include <sstream>

#include "fuzz_support.h"
#include "ksv_common/chip.h"

namespace {

struct codename {
    const char *prefix;
    unsigned id;
};
constexpr std::array<codename, 8> codenames{{{"Birch", 2},
                                             {"Cedar", 3},
                                             {"Maple", 4},
                                             {"Willow", 5},
                                             {"Spruce", 6},
                                             {"Larch", 7},
                                             {"Aspen", 8},
                                             {"Rowan", 9}}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::string node = fuzz_write_file(fuzz_dir() / "family", text);
    const unsigned id = get_chip_name(node.c_str());

    // The second blank-separated word of the first line (at most 19 characters, text up to a
    // NUL), matched by prefix in table order.
    std::string line(text.substr(0, 19));
    if (const auto end = line.find('\n'); end != std::string::npos)
        line.resize(end + 1);
    std::istringstream words(line.c_str());
    std::string first;
    std::string second;
    words >> first >> second;
    unsigned expected = CHIP_UNKNOWN;
    for (const codename &c : codenames) {
        if (second.starts_with(c.prefix)) {
            expected = c.id;
            break;
        }
    }
    FUZZ_CHECK(id == expected);
    FUZZ_CHECK(chip_family_from_line(text) ==
               chip_family_from_line(std::string(text.substr(0, text.find('\0')))));
    return 0;
}
