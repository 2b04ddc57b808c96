/*
 * Reads the text of numbers straight from UTF-8 bytes, without any locale or library decoder.
 * Trimming and number parsing both step through the text one code point at a time, using the
 * length the decoder reports, and look each point up in a fixed table of spaces or digit zeros.
 * The parser trims first, so a sign can only be the first byte left. Malformed bytes match neither
 * table: they end the trimming and make the parse fail.
 */
#include "fwinst_check/bmap_number.h"

#include <algorithm>
#include <array>
#include <limits>

namespace {

// The zero of each run of ten decimal digits (Unicode 14.0, as Python 3.11 has it).
constexpr std::array<char32_t, 66> DIGIT_ZEROS = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,
    0xc66,   0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,
    0x1810,  0x1946,  0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,
    0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066,
    0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0,
    0x11950, 0x11c50, 0x11d50, 0x11da0, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2,
    0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0};

// Python's white space (str.isspace()).
constexpr std::array<char32_t, 29> SPACES = {
    0x9,    0xa,    0xb,    0xc,    0xd,    0x1c,   0x1d,   0x1e,   0x1f,   0x20,
    0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
    0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};

constexpr std::size_t MAX_DIGITS = 4300;  // sys.int_info.default_max_str_digits
// Larger than any value decode can assemble and in neither table, so callers need no separate test
// for malformed input.
constexpr char32_t BAD = 0xffffffff;

// The code point at text[at], its length in `size`; BAD for a byte that starts none.
char32_t decode(std::string_view text, std::size_t at, std::size_t &size)
{
    const auto byte = static_cast<unsigned char>(text[at]);
    size = 1;
    if (byte < 0x80)
        return byte;
    const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 0;
    if (length == 0 || at + length > text.size())
        return BAD;
    // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. Bytes d9
    // a3 give 0x19, then 0x640 | 0x23 = 0x663, the digit 3 of the run at 0x660.
    char32_t point = byte & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80)
            return BAD;
        point = (point << 6) | (next & 0x3f);
    }
    size = length;
    return point;
}

bool is_space(char32_t point)
{
    return std::find(SPACES.begin(), SPACES.end(), point) != SPACES.end();
}

// The digit's value, or -1.
int digit_value(char32_t point)
{
    for (const char32_t zero : DIGIT_ZEROS) {
        if (point >= zero && point < zero + 10)
            return static_cast<int>(point - zero);
    }
    return -1;
}

// The start of the last code point of text[0, end).
std::size_t previous_start(std::string_view text, std::size_t end)
{
    // Needs `end` of at least 1. It steps back over continuation bytes, four bytes at most in all.
    std::size_t at = end - 1;
    while (at > 0 && end - at < 4 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80)
        --at;
    return at;
}

}  // namespace

std::string_view bmap_strip(std::string_view text)
{
    std::size_t size = 0;
    while (!text.empty() && is_space(decode(text, 0, size)))
        text.remove_prefix(size);
    while (!text.empty()) {
        const std::size_t at = previous_start(text, text.size());
        // decode must run first, as it sets `size`. The point must also end exactly at the end of
        // the text: a space followed by a stray 0x80 stays.
        if (!is_space(decode(text, at, size)) || at + size != text.size())
            break;
        text.remove_suffix(size);
    }
    return text;
}

bool bmap_parse_int(std::string_view text, bmap_number &out)
{
    out = bmap_number{};
    text = bmap_strip(text);
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        out.negative = text[0] == '-';
        text.remove_prefix(1);
    }
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    std::size_t digits = 0;
    bool after_digit = false;
    for (std::size_t at = 0, size = 0; at < text.size(); at += size) {
        const char32_t point = decode(text, at, size);
        if (point == '_') {
            // An underscore needs a digit just before it, so "_1" and "1__2" fail here.
            if (!after_digit)
                return false;
            after_digit = false;
            continue;
        }
        const int digit = digit_value(point);
        if (digit < 0)
            return false;
        const auto value = static_cast<std::uint64_t>(digit);
        // Tests before multiplying, so nothing wraps: after 1844674407370955161 a 5 still fits, a
        // 6 saturates. Once the magnitude is `top` this branch is taken for each further digit,
        // while the loop goes on to reject bad characters.
        if (out.magnitude > (top - value) / 10) {
            out.saturated = true;
            out.magnitude = top;
        } else if (!out.saturated) {
            out.magnitude = out.magnitude * 10 + value;
        }
        after_digit = true;
        ++digits;
    }
    // False for no digits, a lone sign or a trailing underscore. Leading zeros count towards the
    // limit, underscores do not.
    return after_digit && digits <= MAX_DIGITS;
}
