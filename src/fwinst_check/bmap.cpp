// Block map reading with expat, the parser bmaptool's ElementTree is built on, set up as
// ElementTree sets it up: namespaces split at "}", and an entity reference it cannot expand
// refused.
#include "fwinst_check/bmap.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "fwinst_check/bmap_number.h"
#include "fwinst_check/digest.h"

namespace {

// Parses a block map with expat, checks its header fields against each other, and can then run
// through the same source again to hand out the ranges or to verify the checksum the file holds of
// itself. The expat handlers share one `reader`: its depth tells them where they are in the tree,
// and the text of one element at a time is gathered, then stored as a header field or passed to
// the range callback. bmap_parse comes first, since it fills the bmap_info that the other two work
// from. The source must be able to give the same bytes more than once.
constexpr std::size_t PIECE = std::size_t{64} << 10;
// More text than any value bmaptool takes (4300 digits of four bytes, underscores between).
constexpr std::size_t TEXT_LIMIT = std::size_t{32} << 10;
// A checksum attribute longer than any digest is kept this long: it matches none.
constexpr std::size_t CHECKSUM_LIMIT = 129;

// Memory expat may hold: it keeps each open element and each piece of markup (a comment, a
// start tag with its attributes) whole, however long.
constexpr std::size_t PARSER_BUDGET = std::size_t{4} << 20;
// Sum of the sizes asked for in blocks still held, without their heads. It stays at or below
// PARSER_BUDGET, so the subtractions from the budget cannot wrap. Parsers on one thread share it,
// and a block must be freed on the thread that allocated it.
thread_local std::size_t parser_bytes = 0;

// Sits in front of each block and remembers its size, which expat does not pass when it frees. The
// alignment makes the memory right behind it fit for any ordinary type.
struct alignas(std::max_align_t) block_head {
    std::size_t size;
};

void *budget_malloc(std::size_t size)
{
    // Compared by subtraction, so a huge `size` cannot overflow the sum. With 3 MiB held, a
    // request for 2 MiB is refused, as 1 MiB is left. expat sees the null as running out of
    // memory.
    if (size > PARSER_BUDGET - parser_bytes)
        return nullptr;
    auto *head = static_cast<block_head *>(std::malloc(sizeof(block_head) + size));
    if (!head)
        return nullptr;
    head->size = size;
    parser_bytes += size;
    return head + 1;
}

void *budget_realloc(void *block, std::size_t size)
{
    if (!block)
        return budget_malloc(size);
    block_head *head = static_cast<block_head *>(block) - 1;
    // Read before the realloc, after which the old head may be gone.
    const std::size_t old = head->size;
    // Only growth is charged, and `size > old` must be tested first or the difference would wrap.
    // Growing a 1 MiB block to 2 MiB with 3.5 MiB held is refused, since 0.5 MiB is left. As with
    // realloc, a refusal leaves the old block valid and still counted.
    if (size > old && size - old > PARSER_BUDGET - parser_bytes)
        return nullptr;
    auto *moved = static_cast<block_head *>(std::realloc(head, sizeof(block_head) + size));
    if (!moved)
        return nullptr;
    parser_bytes = parser_bytes - old + size;
    moved->size = size;
    return moved + 1;
}

void budget_free(void *block)
{
    if (!block)
        return;
    block_head *head = static_cast<block_head *>(block) - 1;
    parser_bytes -= head->size;
    std::free(head);
}

constexpr XML_Memory_Handling_Suite PARSER_MEMORY = {budget_malloc, budget_realloc, budget_free};

// The text of an element up to its first child, as ElementTree's `text`: white space at the
// start dropped, at most TEXT_LIMIT bytes kept.
struct element_text {
    // Set by any text at all, even blank, so an element with only white space differs from one
    // with none.
    bool present = false;
    // Set when something other than white space had to be dropped. Users of `kept` must look at
    // this first, as the kept part alone may look like a valid value.
    bool too_long = false;
    std::string kept;

    // Takes one piece of the text; expat may deliver a single run of text in several pieces, cut
    // anywhere.
    void add(std::string_view piece)
    {
        present = true;
        // While nothing is kept yet, blank pieces are dropped, so long indentation does not use up
        // the limit.
        if (kept.empty()) {
            const std::string_view rest = bmap_strip(piece);
            if (rest.empty())
                return;
            // Cuts just the front: "\n  12 " becomes "12 ". The space at the end stays, because
            // more text may follow it in the next piece; value() strips it at last.
            piece.remove_prefix(piece.find(rest.front()));
        }
        if (too_long)
            return;
        if (kept.size() + piece.size() <= TEXT_LIMIT) {
            kept.append(piece);
            return;
        }
        std::size_t fits = TEXT_LIMIT - kept.size();
        // Moves the cut back to the start of a UTF-8 character, whose later bytes all have the
        // form 10xxxxxx. If a three-byte character starts at 9 and `fits` is 10, the cut goes to
        // 9. The index is in range, as `fits` is less than the piece's size here.
        while (fits > 0 && (static_cast<unsigned char>(piece[fits]) & 0xc0) == 0x80)
            --fits;
        kept.append(piece.substr(0, fits));
        too_long = !bmap_strip(piece.substr(fits)).empty();
    }
    std::string_view value() const { return bmap_strip(kept); }
};

// The header elements that are gathered. A name's position here is its index in `fields` and
// `seen`, and FIELDS.size() stands for no field.
constexpr std::array<const char *, 7> FIELDS = {"ImageSize",    "BlockSize",        "BlocksCount",
                                                "MappedBlocksCount", "ChecksumType",
                                                "BmapFileChecksum", "BmapFileSHA1"};

// What the expat handlers know during one run through the document. Nothing sets it back for
// another run, so each run needs a new one.
struct reader {
    XML_Parser parser = nullptr;
    std::string fault;  // why the reading stopped, empty when it was asked to
    // The root element is at depth 1, header fields and the block map at 2, ranges at 3.
    std::size_t depth = 0;
    // The element whose text is gathered (0: none) and whether a child of it has started.
    std::size_t text_depth = 0;
    element_text text;

    std::string version;
    std::array<element_text, FIELDS.size()> fields;
    // Marks names already met: the first element of a name counts and later ones are ignored, even
    // if the first had no text.
    std::array<bool, FIELDS.size()> seen{};
    std::size_t field = FIELDS.size();
    std::size_t ranges = 0;

    // Set for the walk of the ranges.
    const std::function<bool(const bmap_range_text &)> *on_range = nullptr;
    std::string checksum_attribute;
    std::string checksum;

    bool stopped = false;
    // Text that follows a child element belongs to that child's tail in ElementTree, so it is not
    // added to the parent's text.
    bool text_closed = false;
    bool has_version = false;
    bool block_map_seen = false;
    bool in_block_map = false;
    bool has_checksum = false;
};

// The first reason is kept, and later calls change nothing. An empty `fault` is a stop that was
// asked for. After it XML_Parse reports an error, which read_xml tells from bad XML by `stopped`.
void stop(reader &r, std::string fault)
{
    if (r.stopped)
        return;
    r.stopped = true;
    r.fault = std::move(fault);
    XML_StopParser(r.parser, XML_FALSE);
}

void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attributes)
{
    auto &r = *static_cast<reader *>(data);
    // expat may still deliver some events after XML_StopParser, so the handlers check for
    // themselves.
    if (r.stopped)
        return;
    // Counted before any of the returns below, so that the decrement in on_end matches it.
    if (++r.depth > BMAP_MAX_DEPTH) {
        stop(r, "elements nested deeper than " + std::to_string(BMAP_MAX_DEPTH) +
                    " levels: the check reads no deeper");
        return;
    }
    if (r.text_depth != 0 && r.depth == r.text_depth + 1)
        r.text_closed = true;
    // An element in a namespace arrives as "uri}name" and so matches none of the plain names
    // below.
    const std::string_view tag(name);
    if (r.depth == 1) {
        for (const XML_Char **a = attributes; *a; a += 2) {
            if (std::string_view(a[0]) == "version") {
                r.has_version = true;
                r.version = a[1];
            }
        }
    } else if (r.depth == 2) {
        // A second BlockMap fails this test and is not in FIELDS either, so its ranges are neither
        // counted nor handed out.
        if (tag == "BlockMap" && !r.block_map_seen) {
            r.block_map_seen = true;
            r.in_block_map = true;
            return;
        }
        const auto at = std::find(FIELDS.begin(), FIELDS.end(), tag) - FIELDS.begin();
        if (static_cast<std::size_t>(at) < FIELDS.size() && !r.seen[at]) {
            r.seen[at] = true;
            r.field = static_cast<std::size_t>(at);
            r.text_depth = 2;
            r.text_closed = false;
            r.text = element_text{};
        }
    } else if (r.depth == 3 && r.in_block_map && tag == "Range") {
        // Counted before use, so range indexes start from 1, and counted when only the header is
        // read too: that is where range_count comes from.
        ++r.ranges;
        if (!r.on_range)
            return;
        // Cleared for each range, or one without a checksum would inherit that of the range before
        // it.
        r.has_checksum = false;
        r.checksum.clear();
        for (const XML_Char **a = attributes; *a; a += 2) {
            // An empty name means that this format version has no range checksums, so the
            // attributes are not searched.
            if (!r.checksum_attribute.empty() && a[0] == r.checksum_attribute) {
                r.has_checksum = true;
                r.checksum.assign(a[1], strnlen(a[1], CHECKSUM_LIMIT));
            }
        }
        r.text_depth = 3;
        r.text_closed = false;
        r.text = element_text{};
    }
}

void XMLCALL on_end(void *data, const XML_Char * /*name*/)
{
    auto &r = *static_cast<reader *>(data);
    if (r.stopped)
        return;
    // `depth` is the level of the element being closed, while r.depth is already that of its
    // parent.
    const std::size_t depth = r.depth--;
    if (depth == 2)
        r.in_block_map = false;
    // Children of the gathered element close at a greater depth and pass by here; with nothing
    // being gathered, text_depth is 0, which no element has.
    if (depth != r.text_depth)
        return;
    r.text_depth = 0;
    // Depth 2 is a header field, whose index on_start left in `field`. Otherwise it is a range,
    // gathered only when `on_range` is set, so the call below has a function to go to.
    if (depth == 2) {
        r.fields[r.field] = std::move(r.text);
        r.field = FIELDS.size();
        return;
    }
    bmap_range_text range;
    range.index = r.ranges;
    range.has_text = r.text.present;
    range.too_long = r.text.too_long;
    range.text = r.text.kept;
    range.has_checksum = r.has_checksum;
    range.checksum = r.checksum;
    // Stops with an empty fault, so read_xml returns the same empty string as for a complete run.
    // A caller that stops early has to remember that itself.
    if (!(*r.on_range)(range))
        stop(r, {});
}

void XMLCALL on_text(void *data, const XML_Char *text, int length)
{
    auto &r = *static_cast<reader *>(data);
    if (!r.stopped && r.text_depth != 0 && r.depth == r.text_depth && !r.text_closed)
        r.text.add(std::string_view(text, static_cast<std::size_t>(length)));
}

// What expat does not expand reaches here as "&name;"; ElementTree refuses it.
void XMLCALL on_default(void *data, const XML_Char *text, int length)
{
    auto &r = *static_cast<reader *>(data);
    // Comments, declarations and processing instructions come through the default handler as well;
    // those do not start with "&" and are let through.
    if (length < 2 || text[0] != '&')
        return;
    // Cut to 100 bytes so that a very long entity name does not fill the message.
    const std::string_view reference(text, std::min(static_cast<std::size_t>(length), std::size_t{100}));
    stop(r, "the entity " + std::string(reference) + " at line " +
                std::to_string(XML_GetCurrentLineNumber(r.parser)) +
                " cannot be expanded (an external or undeclared entity)");
}

struct parser_free {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// Runs the whole block map through expat. Empty, or why it stopped short of the end (the
// empty string too when a handler stopped it without a fault).
std::string read_xml(const bmap_source &source, reader &r)
{
    const XML_Char separator[] = "}";
    const std::unique_ptr<XML_ParserStruct, parser_free> parser(
        XML_ParserCreate_MM(nullptr, &PARSER_MEMORY, separator));
    if (!parser)
        return "out of memory";
    // The handlers need it for stop() and line numbers. It is valid only during this call, as the
    // parser is freed on return.
    r.parser = parser.get();
    XML_SetUserData(parser.get(), &r);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetDefaultHandlerExpand(parser.get(), on_default);
    auto not_xml = [&] {
        // A refusal by the budget and a real lack of memory look the same to expat; both get this
        // message.
        if (XML_GetErrorCode(parser.get()) == XML_ERROR_NO_MEMORY)
            return "a piece of markup longer than the check reads (its XML parser holds at most " +
                   std::to_string(PARSER_BUDGET >> 20) + " MiB)";
        return "not well-formed XML (" + std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) +
               " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) + ")";
    };
    std::string fault;
    const bool complete = source([&](std::string_view piece) {
        while (!piece.empty()) {
            // XML_Parse takes its length as an int, so a source that gives very large pieces has
            // them split here.
            const std::size_t size = std::min(piece.size(), PIECE);
            if (XML_Parse(parser.get(), piece.data(), static_cast<int>(size), XML_FALSE) !=
                XML_STATUS_OK) {
                // After a handler's stop expat reports an aborted parse, which says nothing about
                // the XML; the reason is then in r.fault.
                if (!r.stopped)
                    fault = not_xml();
                return false;
            }
            piece.remove_prefix(size);
        }
        return true;
    });
    // The order matters: when the sink above returns false, `complete` is false too. A handler's
    // stop and an XML fault must therefore be looked at before the source is blamed.
    if (r.stopped)
        return r.fault;
    if (!fault.empty())
        return fault;
    if (!complete)
        return "cannot be read to its end";
    // Tells expat that the input has ended. A document cut off in the middle of an element shows
    // up here, as each piece before it may have been fine.
    if (XML_Parse(parser.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK)
        return r.stopped ? r.fault : not_xml();
    return {};
}

// The text of the root's first child `name`; null when there is none or it has no text.
const element_text *field(const reader &r, std::string_view name)
{
    // `name` must be one of FIELDS; any other would give an index past the end of `seen`.
    const auto at = static_cast<std::size_t>(std::find(FIELDS.begin(), FIELDS.end(), name) - FIELDS.begin());
    return r.seen[at] && r.fields[at].present ? &r.fields[at] : nullptr;
}

// A header number, which bmaptool takes in Python's unbounded integers: its magnitude, and
// its sign where `negative` may take it.
std::string number_field(const reader &r, const char *name, std::uint64_t &out,
                         bool *negative = nullptr)
{
    const element_text *text = field(r, name);
    if (!text)
        return std::string("no ") + name + " with a value";
    bmap_number number;
    if (text->too_long || !bmap_parse_int(text->value(), number))
        return std::string(name) + " is not a number";
    // "-0" is zero and not negative, so it is accepted even where no sign is allowed.
    const bool below_zero = number.negative && number.magnitude != 0;
    if (below_zero && !negative)
        return std::string(name) + " is negative";
    // Keeps results within the positive range of a signed 64-bit number, which leaves room for the
    // small additions made to them later.
    if (number.saturated || number.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::string(name) + " is larger than any image";
    out = number.magnitude;
    if (negative)
        *negative = below_zero;
    return {};
}

// The block count bmaptool computes, (ImageSize + BlockSize - 1) // BlockSize, with Python's
// floor division by a negative block size of `magnitude`: its magnitude, and whether it is
// below zero.
std::pair<std::uint64_t, bool> blocks_for_negative_size(std::uint64_t image_size,
                                                        std::uint64_t magnitude)
{
    // Image size 10 with block size -4: Python's (10 - 4 - 1) // -4 is -2. Here `above` is 5, and
    // 5 / 4 rounded up gives 2, marked as below zero.
    if (image_size > magnitude) {
        const std::uint64_t above = image_size - magnitude - 1;
        const std::uint64_t blocks = above / magnitude + (above % magnitude != 0);
        return {blocks, blocks != 0};
    }
    // Dividend and divisor are both negative here, so the result is a plain division rounded down:
    // image size 3 with block size -4 gives 2 / 4, which is 0, and image size 0 gives 5 / 4, which
    // is 1.
    return {(magnitude + 1 - image_size) / magnitude, false};
}

// Accepts a sign. The magnitude is limited to the largest signed 64-bit number, so neither the
// cast nor the negation can overflow.
bool version_part(std::string_view text, std::int64_t &out)
{
    bmap_number number;
    if (!bmap_parse_int(text, number) || number.saturated ||
        number.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    out = number.negative ? -static_cast<std::int64_t>(number.magnitude)
                          : static_cast<std::int64_t>(number.magnitude);
    return true;
}

}  // namespace

// The returned source holds a view and no copy, so the text must outlive it, and also any
// bmap_info that bmap_parse puts it in. 150000 bytes come as pieces of 65536, 65536 and 18928.
bmap_source bmap_text_source(std::string_view text)
{
    return [text](const bmap_sink &sink) {
        for (std::size_t at = 0; at < text.size(); at += PIECE) {
            if (!sink(text.substr(at, PIECE)))
                return false;
        }
        return true;
    };
}

std::string bmap_parse(const bmap_source &source, bmap_info &out)
{
    // On a fault `out` keeps whatever had been filled in by then, so its values are to be used
    // only when the result is empty.
    out = bmap_info{};
    out.source = source;
    reader r;
    if (std::string fault = read_xml(source, r); !fault.empty())
        return fault;
    out.range_count = r.ranges;

    // The version: "MAJOR.MINOR", both numbers.
    if (!r.has_version)
        return "the root element has no version";
    out.version = r.version;
    const auto dot = r.version.find('.');
    if (dot == std::string::npos || !version_part(std::string_view(r.version).substr(0, dot), out.major) ||
        !version_part(std::string_view(r.version).substr(dot + 1), out.minor))
        return "version \"" + r.version + "\" is not MAJOR.MINOR";
    if (out.major > 2)
        return "format version " + r.version + ": bmaptool reads versions up to 2.x";

    // BlockSize and BlocksCount may carry a sign, which is compared further down; the two fields
    // read after them may not.
    bool blocks_negative = false;
    if (std::string fault = number_field(r, "BlockSize", out.block_size, &out.negative_block_size);
        !fault.empty())
        return fault;
    if (std::string fault = number_field(r, "BlocksCount", out.blocks_count, &blocks_negative);
        !fault.empty())
        return fault;
    for (const auto &[name, value] :
         std::array<std::pair<const char *, std::uint64_t *>, 2>{{{"MappedBlocksCount", &out.mapped_count},
                                                                  {"ImageSize", &out.image_size}}}) {
        if (std::string fault = number_field(r, name, *value); !fault.empty())
            return fault;
    }
    // bmaptool divides by both.
    if (out.block_size == 0)
        return "BlockSize is 0";
    if (out.blocks_count == 0)
        return "BlocksCount is 0 (an empty image): bmaptool divides by it";
    // For a positive block size this rounds up without adding to the image size first: 10 bytes in
    // blocks of 4 give 2 + 1 = 3.
    const auto [blocks, below_zero] =
        out.negative_block_size
            ? blocks_for_negative_size(out.image_size, out.block_size)
            : std::pair{out.image_size / out.block_size + (out.image_size % out.block_size != 0), false};
    // Magnitude and sign must both agree, so 3 does not pass for -3. An ImageSize of 0 with a
    // positive block size computes 0 blocks and ends here as well, as BlocksCount is not 0.
    if (out.blocks_count != blocks || blocks_negative != below_zero) {
        const auto signed_text = [](bool negative, std::uint64_t magnitude) {
            return (negative ? "-" : "") + std::to_string(magnitude);
        };
        return "BlocksCount " + signed_text(blocks_negative, out.blocks_count) +
               " does not match ImageSize " + std::to_string(out.image_size) + " in blocks of " +
               signed_text(out.negative_block_size, out.block_size);
    }

    // Formats 2.x and 1.4 name their digest in the file, while a minor version of 3 implies SHA-1.
    // For others, such as 1.2, checksum_type stays empty and the file checksum is not looked at.
    if (out.major > 1 || (out.major == 1 && out.minor == 4)) {
        const element_text *type = field(r, "ChecksumType");
        if (!type)
            return "no ChecksumType";
        out.checksum_type = type->value();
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
        const element_text *value = field(r, out.file_checksum_name);
        if (!value)
            return "no " + out.file_checksum_name;
        if (value->too_long)
            return out.file_checksum_name + " is longer than any checksum";
        out.file_checksum = value->value();
    }
    if (!r.block_map_seen)
        return "no BlockMap";
    return {};
}

// Reads the whole document again with a new reader, so ranges come in file order and are not held
// in memory together. `bmap` must come from a bmap_parse that found no fault. An empty result also
// covers a callback that ended the walk early.
std::string bmap_each_range(const bmap_info &bmap,
                            const std::function<bool(const bmap_range_text &)> &range)
{
    reader r;
    r.on_range = &range;
    r.checksum_attribute = bmap.checksum_attribute;
    return read_xml(bmap.source, r);
}

// The stored checksum was made over a file with zeros in its place, so the digest is computed over
// the same bytes with the first occurrence of the stored value replaced by "0" characters.
std::string bmap_file_checksum_fault(const bmap_info &bmap)
{
    if (bmap.checksum_type.empty())
        return {};
    const std::size_t length = digest_hex_length(bmap.checksum_type);
    const std::string &stored = bmap.file_checksum;
    digest hash = digest_new(bmap.checksum_type);
    if (!digest_start(hash))
        return "cannot start a " + bmap.checksum_type + " digest";
    // The file streams through `window`: bytes not yet hashed, kept while the stored value
    // may still begin among them, then the zeros once it is found.
    std::string window;
    bool found = false;
    std::size_t zeros_left = 0;  // bytes after the match still to be replaced
    // Enough to catch a value split between two pieces. With 64 digits, a first piece of 65536
    // bytes without a match has 65472 hashed and 64 held back, where the value may have begun.
    const std::size_t keep = std::max(stored.size(), length);
    auto flush = [&](std::size_t count) {
        digest_update(hash, window.data(), count);
        window.erase(0, count);
    };
    const bool complete = bmap.source([&](std::string_view piece) {
        window.append(piece);
        if (!found) {
            const std::size_t at = stored.empty() ? 0 : window.find(stored);
            if (at == std::string::npos) {
                if (window.size() > keep)
                    flush(window.size() - keep);
                return true;
            }
            found = true;
            // What precedes the match is hashed unchanged, which puts the value at the start of
            // the window.
            flush(at);
            // As many zeros as the digest type has digits, whatever the length of the stored
            // value.
            zeros_left = length;
        }
        // The zeros may reach past the bytes at hand. With 64 to write and 60 in the window, 60
        // are replaced and hashed now and 4 remain for the next piece.
        const std::size_t here = std::min(zeros_left, window.size());
        window.replace(0, here, here, '0');
        zeros_left -= here;
        flush(here);
        if (zeros_left == 0)
            flush(window.size());
        return true;
    });
    if (!complete)
        return "the block map cannot be read to its end";
    if (!found)
        return bmap.file_checksum_name + " cannot be found in the file";
    // The file ended before all the zeros had a byte to replace.
    if (zeros_left > 0)
        return bmap.file_checksum_name + " lies too close to the end of the file";
    flush(window.size());
    const std::string computed = digest_hex(hash);
    if (computed == bmap.file_checksum)
        return {};
    return bmap.file_checksum_name + " " + bmap.file_checksum + " does not match the file (" +
           computed + ")";
}
