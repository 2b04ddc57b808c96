// Text of a block map as bmaptool's Python reads it: str.strip() and int().
#pragma once

#include <cstdint>
#include <string_view>

// A whole number as int() gives it; the magnitude saturates at the largest uint64.
struct bmap_number {
    bool negative = false;
    bool saturated = false;  // larger than any uint64
    std::uint64_t magnitude = 0;
};

// str.strip() without arguments on UTF-8 text: Unicode white space goes from both ends.
std::string_view bmap_strip(std::string_view text);

// int(text): white space around, an optional sign, decimal digits of any script with single
// underscores between them, at most 4300 digits. false where int() raises.
bool bmap_parse_int(std::string_view text, bmap_number &out);
