/*
 * Turns the command line into check options, with a small parser for each kind of value. Those
 * parsers return false on bad input, and parse_options turns that into a message, where an empty
 * string means success. The options may be partly filled when a message is returned, so main uses
 * them only after success.
 */
#include "fwinst_check/options.h"

#include <cmath>
#include <cstdlib>

#include "ksv_common/chip.h"

const char *const CHECK_USAGE =
    "usage: fwinst-check IMAGE TOOLS [--family NAME]... [--otp-sg-id HEX] [--emmc-size SIZE]\n"
    "                    [--boot-size SIZE] [--emmc-write-mbps N] [--json] [--strict]\n"
    "\n"
    "Checks an install package (the install image and its tool archive) without a board:\n"
    "whether fwinst will install it, on which board families, and how long it takes.\n"
    "\n"
    "  --family NAME        a board family (Cedar, Willow, Spruce, Larch, Aspen, Rowan, ...);\n"
    "                       may be repeated; default: every family the installer supports\n"
    "  --otp-sg-id HEX      the boards' TEEOS_SG_ID OTP field, 4 bytes in buffer order\n"
    "                       (8 hex digits): decides the secure-boot check\n"
    "  --emmc-size SIZE     the boards' eMMC user area, e.g. 8G (K, M, G, T: powers of 1024)\n"
    "  --boot-size SIZE     each eMMC boot partition (default 4M)\n"
    "  --emmc-write-mbps N  eMMC write speed in MB/s for the time estimate (default 40)\n"
    "  --json               the verdicts as JSON\n"
    "  --strict             exit 1 on a warning too\n"
    "\n"
    "Exit status: 0 the package installs on the boards named, 1 a check fails, 2 bad usage.\n";

// Accepts decimal digits and one optional upper-case suffix; signs, spaces, fractions and a
// lower-case k are refused. 8G gives 8 * 1073741824 = 8589934592. `out` is written only on
// success.
bool parse_size(std::string_view text, std::uint64_t &out)
{
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K': unit = 1ull << 10; break;
        case 'M': unit = 1ull << 20; break;
        case 'G': unit = 1ull << 30; break;
        case 'T': unit = 1ull << 40; break;
        default: break;
        }
        if (unit != 1)
            text.remove_suffix(1);
    }
    // Catches an empty argument and a lone suffix such as K.
    if (text.empty())
        return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the next line cannot wrap: 1844674407370955161 still takes
        // a 5, which gives UINT64_MAX, but not a 6.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    // The division keeps the product in range: 16777215T passes, while 16777216T would be 2^64 and
    // is refused.
    if (value == 0 || value > UINT64_MAX / unit)
        return false;
    out = value * unit;
    return true;
}

bool parse_otp_sg_id(std::string_view text, otp_sg_id &out)
{
    if (text.starts_with("0x") || text.starts_with("0X"))
        text.remove_prefix(2);
    // Exactly two digits per byte keep the indexed reads below inside `text`; shorter values are
    // not padded.
    if (text.size() != 2 * out.size())
        return false;
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        // The first pair becomes byte 0, with no byte swap: 12345678 gives 0x12, 0x34, 0x56, 0x78.
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

bool parse_family(std::string_view text, unsigned &id)
{
    // White space would add words to the line built below, so it is refused first.
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos)
        return false;
    id = chip_family_from_line("soc " + std::string(text));
    return id != CHIP_UNKNOWN;
}

std::string parse_options(int argc, const char *const *argv, check_options &out)
{
    std::vector<std::string_view> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument as the value and moves `i` past it, even if it starts with a
        // dash: in `--family --json`, --json is tried as a family name.
        auto value = [&](std::string_view &v) {
            if (i + 1 >= argc)
                return false;
            v = argv[++i];
            return true;
        };
        std::string_view v;
        if (arg == "--help" || arg == "-h") {
            out.help = true;
        } else if (arg == "--json") {
            out.json = true;
        } else if (arg == "--strict") {
            out.strict = true;
        } else if (arg == "--family") {
            unsigned id = 0;
            if (!value(v) || !parse_family(v, id))
                return "--family needs a family codename (Cedar, Willow, Spruce, Larch, Aspen, "
                       "Rowan, Birch, Maple)";
            out.families.push_back(id);
        } else if (arg == "--otp-sg-id") {
            otp_sg_id otp{};
            if (!value(v) || !parse_otp_sg_id(v, otp))
                return "--otp-sg-id needs 8 hexadecimal digits (4 bytes in buffer order)";
            out.otp = otp;
        } else if (arg == "--emmc-size") {
            std::uint64_t size = 0;
            if (!value(v) || !parse_size(v, size))
                return "--emmc-size needs a size such as 8G or 7818182656";
            out.emmc_size = size;
        } else if (arg == "--boot-size") {
            if (!value(v) || !parse_size(v, out.boot_size))
                return "--boot-size needs a size such as 4M";
        } else if (arg == "--emmc-write-mbps") {
            char *end = nullptr;
            // strtod needs a terminated string, which a string_view does not promise. A missing
            // value becomes an empty string and fails the test below.
            const std::string text = value(v) ? std::string(v) : "";
            const double mbps = std::strtod(text.c_str(), &end);
            // `*end` catches trailing text such as 40MB, and isfinite refuses the inf and nan that
            // strtod accepts.
            if (text.empty() || *end != '\0' || !std::isfinite(mbps) || mbps <= 0)
                return "--emmc-write-mbps needs a speed above 0 in MB/s";
            out.write_mbps = mbps;
        } else if (arg.starts_with("-") && arg != "-") {
            return "unknown option " + std::string(arg);
        } else {
            paths.push_back(arg);
        }
    }
    // Tested before the paths are counted, so --help works alone; a bad option beside it is still
    // an error.
    if (out.help)
        return {};
    if (paths.size() != 2)
        return "needs two paths: the install image and the tool archive";
    out.image = paths[0];
    out.tools = paths[1];
    return {};
}
