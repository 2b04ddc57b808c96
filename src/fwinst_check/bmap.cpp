// Block map parsing with expat, the parser bmaptool's own XML reader is built on.
#include "fwinst_check/bmap.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "fwinst_check/digest.h"

namespace {

constexpr std::string_view PY_SPACE = " \t\n\r\v\f";

std::string_view strip(std::string_view text)
{
    const auto first = text.find_first_not_of(PY_SPACE);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(PY_SPACE) - first + 1);
}

// One element being read: its name and its text up to its first child.
struct open_element {
    std::string name;
    bool had_child = false;
    std::string text;
    bool has_text = false;
};

// What bmaptool's find() and findall() take: the root's first child of each name, and
// the Range children of the first BlockMap.
struct bmap_xml {
    std::vector<open_element> stack;
    std::string root_name;
    bool has_version = false;
    std::string version;
    struct field_item {
        std::string name;
        bool has_text;
        std::string text;
    };
    std::vector<field_item> fields;  // the first of each name
    bool in_block_map = false;
    bool block_map_seen = false;
    struct range_item {
        bool has_text = false;
        std::string text;
        std::vector<std::pair<std::string, std::string>> attributes;
    };
    std::vector<range_item> ranges;
};

const bmap_xml::field_item *find_field(const bmap_xml &xml, std::string_view name)
{
    for (const auto &item : xml.fields) {
        if (item.name == name)
            return &item;
    }
    return nullptr;
}

// The text of the root's first child `name`; null when there is none or it has no text.
const std::string *field(const bmap_xml &xml, std::string_view name)
{
    const bmap_xml::field_item *item = find_field(xml, name);
    return item && item->has_text ? &item->text : nullptr;
}

void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attributes)
{
    auto &xml = *static_cast<bmap_xml *>(data);
    if (!xml.stack.empty())
        xml.stack.back().had_child = true;
    const std::size_t depth = xml.stack.size() + 1;
    if (depth == 1) {
        xml.root_name = name;
        for (const XML_Char **a = attributes; *a; a += 2) {
            if (std::string_view(a[0]) == "version") {
                xml.has_version = true;
                xml.version = a[1];
            }
        }
    } else if (depth == 2 && std::string_view(name) == "BlockMap" && !xml.block_map_seen) {
        xml.in_block_map = true;
        xml.block_map_seen = true;
    } else if (depth == 3 && xml.in_block_map && std::string_view(name) == "Range") {
        bmap_xml::range_item item;
        for (const XML_Char **a = attributes; *a; a += 2)
            item.attributes.emplace_back(a[0], a[1]);
        xml.ranges.push_back(std::move(item));
    }
    xml.stack.push_back({name, false, {}, false});
}

void XMLCALL on_end(void *data, const XML_Char * /*name*/)
{
    auto &xml = *static_cast<bmap_xml *>(data);
    open_element element = std::move(xml.stack.back());
    xml.stack.pop_back();
    const std::size_t depth = xml.stack.size() + 1;
    if (depth == 2) {
        if (element.name == "BlockMap")
            xml.in_block_map = false;
        else if (!find_field(xml, element.name))
            xml.fields.push_back({element.name, element.has_text, element.text});
    } else if (depth == 3 && xml.in_block_map && element.name == "Range") {
        xml.ranges.back().has_text = element.has_text;
        xml.ranges.back().text = element.text;
    }
}

void XMLCALL on_text(void *data, const XML_Char *text, int length)
{
    auto &xml = *static_cast<bmap_xml *>(data);
    if (xml.stack.empty() || xml.stack.back().had_child)
        return;
    xml.stack.back().text.append(text, static_cast<std::size_t>(length));
    xml.stack.back().has_text = true;
}

struct parser_free {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// The text of the root's child `name`, stripped, as a number.
std::string number_field(const bmap_xml &xml, const char *name, std::uint64_t &out)
{
    const std::string *text = field(xml, name);
    if (!text)
        return std::string("no ") + name + " with a value";
    std::int64_t value = 0;
    if (!bmap_parse_int(strip(*text), value))
        return std::string(name) + " is not a number";
    if (value < 0)
        return std::string(name) + " is negative";
    out = static_cast<std::uint64_t>(value);
    return {};
}

const std::string *attribute(const bmap_xml::range_item &item, std::string_view name)
{
    for (const auto &[key, value] : item.attributes) {
        if (key == name)
            return &value;
    }
    return nullptr;
}

}  // namespace

bool bmap_parse_int(std::string_view text, std::int64_t &out)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '_' || text.back() == '_')
        return false;
    std::uint64_t value = 0;
    char previous = '\0';
    for (const char c : text) {
        if (c == '_') {
            if (previous == '_')
                return false;
        } else if (c >= '0' && c <= '9') {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / 10)
                return false;
            value = value * 10 + digit;
        } else {
            return false;
        }
        previous = c;
    }
    out = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
    return true;
}

std::string bmap_parse(std::string_view text, bmap_info &out)
{
    out = bmap_info{};
    bmap_xml xml;
    const std::unique_ptr<XML_ParserStruct, parser_free> parser(XML_ParserCreate(nullptr));
    if (!parser)
        return "out of memory";
    XML_SetUserData(parser.get(), &xml);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK) {
        return "not well-formed XML (" +
               std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
               std::to_string(XML_GetCurrentLineNumber(parser.get())) + ")";
    }

    // The version: "MAJOR.MINOR", both numbers.
    if (!xml.has_version)
        return "the root element has no version";
    out.version = xml.version;
    const auto dot = xml.version.find('.');
    if (dot == std::string::npos || !bmap_parse_int(strip(std::string_view(xml.version).substr(0, dot)), out.major) ||
        !bmap_parse_int(strip(std::string_view(xml.version).substr(dot + 1)), out.minor))
        return "version \"" + xml.version + "\" is not MAJOR.MINOR";
    if (out.major > 2)
        return "format version " + xml.version + ": bmaptool reads versions up to 2.x";

    for (const auto &[name, value] :
         std::array<std::pair<const char *, std::uint64_t *>, 4>{{{"BlockSize", &out.block_size},
                                                                  {"BlocksCount", &out.blocks_count},
                                                                  {"MappedBlocksCount", &out.mapped_count},
                                                                  {"ImageSize", &out.image_size}}}) {
        if (std::string fault = number_field(xml, name, *value); !fault.empty())
            return fault;
    }
    // bmaptool divides by both.
    if (out.block_size == 0)
        return "BlockSize is 0";
    if (out.blocks_count == 0)
        return "BlocksCount is 0 (an empty image): bmaptool divides by it";
    if (out.blocks_count != out.image_size / out.block_size + (out.image_size % out.block_size != 0))
        return "BlocksCount " + std::to_string(out.blocks_count) + " does not match ImageSize " +
               std::to_string(out.image_size) + " in blocks of " + std::to_string(out.block_size);

    if (out.major > 1 || (out.major == 1 && out.minor == 4)) {
        const std::string *type = field(xml, "ChecksumType");
        if (!type)
            return "no ChecksumType";
        out.checksum_type = strip(*type);
        out.checksum_attribute = "chksum";
        out.file_checksum_name = "BmapFileChecksum";
    } else if (out.minor == 3) {
        out.checksum_type = "sha1";
        out.checksum_attribute = "sha1";
        out.file_checksum_name = "BmapFileSHA1";
    }
    if (!out.checksum_type.empty()) {
        if (digest_hex_length(out.checksum_type) == 0)
            return "checksum type \"" + out.checksum_type + "\" is unknown";
        const std::string *value = field(xml, out.file_checksum_name);
        if (!value)
            return "no " + out.file_checksum_name;
        out.file_checksum = strip(*value);
    }

    if (!xml.block_map_seen)
        return "no BlockMap";
    for (const auto &item : xml.ranges) {
        if (!item.has_text)
            return "a Range without blocks";
        const std::string_view blocks = strip(item.text);
        const auto dash = blocks.find('-');
        std::int64_t first = 0;
        std::int64_t last = 0;
        if (!bmap_parse_int(strip(blocks.substr(0, dash)), first) ||
            (dash != std::string_view::npos && !bmap_parse_int(strip(blocks.substr(dash + 1)), last)))
            return "Range \"" + std::string(blocks) + "\" is not FIRST-LAST";
        if (dash == std::string_view::npos)
            last = first;
        if (first < 0)
            return "Range \"" + std::string(blocks) + "\" starts before the image";
        if (first > last)
            return "bad range (first > last): \"" + std::string(blocks) + "\"";
        bmap_range range;
        range.first = static_cast<std::uint64_t>(first);
        range.last = static_cast<std::uint64_t>(last);
        if (!out.checksum_attribute.empty()) {
            if (const std::string *value = attribute(item, out.checksum_attribute)) {
                range.has_checksum = true;
                range.checksum = *value;
            }
        }
        out.ranges.push_back(std::move(range));
    }
    return {};
}

std::string bmap_file_checksum_fault(std::string_view text, const bmap_info &bmap)
{
    if (bmap.checksum_type.empty())
        return {};
    const std::size_t length = digest_hex_length(bmap.checksum_type);
    const std::size_t at = text.find(bmap.file_checksum);
    if (at == std::string_view::npos || at + length > text.size())
        return bmap.file_checksum_name + " cannot be found in the file";
    std::string zeroed(text);
    zeroed.replace(at, length, length, '0');
    const std::string computed = digest_of(bmap.checksum_type, zeroed);
    if (computed == bmap.file_checksum)
        return {};
    return bmap.file_checksum_name + " " + bmap.file_checksum + " does not match the file (" +
           computed + ")";
}

std::uint64_t bmap_range_blocks(const bmap_info &bmap)
{
    std::uint64_t blocks = 0;
    for (const auto &range : bmap.ranges)
        blocks += range.last - range.first + 1;
    return blocks;
}

std::size_t bmap_first_range_outside(const bmap_info &bmap, std::uint64_t image_bytes)
{
    const std::uint64_t image_blocks =
        image_bytes / bmap.block_size + (image_bytes % bmap.block_size != 0);
    for (std::size_t i = 0; i < bmap.ranges.size(); ++i) {
        if (bmap.ranges[i].last >= image_blocks)
            return i;
    }
    return bmap.ranges.size();
}

namespace {

// Byte bounds of a range, saturated so that huge block numbers cannot wrap.
std::pair<std::uint64_t, std::uint64_t> range_bytes(const bmap_info &bmap, const bmap_range &range)
{
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    auto bytes = [&](std::uint64_t block) {
        return block > top / bmap.block_size ? top : block * bmap.block_size;
    };
    return {bytes(range.first), range.last == top ? top : bytes(range.last + 1)};
}

}  // namespace

bool bmap_covers(const bmap_info &bmap, std::uint64_t start, std::uint64_t end)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
    for (const auto &range : bmap.ranges) {
        const auto [from, to] = range_bytes(bmap, range);
        if (from < end && to > start)
            pieces.emplace_back(from, to);
    }
    std::sort(pieces.begin(), pieces.end());
    std::uint64_t reached = start;
    for (const auto &[from, to] : pieces) {
        if (from > reached)
            return false;
        reached = std::max(reached, to);
        if (reached >= end)
            return true;
    }
    return reached >= end;
}

bool bmap_touches(const bmap_info &bmap, std::uint64_t start, std::uint64_t end)
{
    return std::any_of(bmap.ranges.begin(), bmap.ranges.end(), [&](const bmap_range &range) {
        const auto [from, to] = range_bytes(bmap, range);
        return from < end && to > start;
    });
}
