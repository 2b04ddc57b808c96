/*
 * Collects verdict lines for a package check and turns them into per-family outcomes, an exit
 * status, and a text or JSON report. The two add functions append to the report in call order, and
 * the writers keep that order. Both writers take totals, outcomes and status from the same
 * helpers, so the two formats agree on the result. A line with an empty family applies to the
 * package as a whole, which is what lets one failure refuse all families. The UTF-8 scanner
 * underlies both escaping functions.
 */
#include "fwinst_check/report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

// Formats in two passes: the first only measures, the second writes into a string of that size. A
// negative length, meaning a formatting error, is treated as zero.
std::string vformat(const char *fmt, va_list args)
{
    va_list copy;
    // Measuring consumes a va_list, so it runs on a copy and leaves args intact for the second
    // pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // The extra byte in the size is for the terminator, which lands on the string's own closing
    // null. Without it the last character would be cut off.
    std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    return text;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const auto &name : names) {
        if (!text.empty())
            text += ", ";
        text += name;
    }
    return text;
}

}  // namespace

void check_add(check_report &report, verdict result, std::string_view topic, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The empty last field marks the line as package-wide; family_outcomes counts a failure here
    // against each family.
    report.lines.push_back({std::string(topic), result, vformat(fmt, args), {}});
    va_end(args);
}

void check_add_family(check_report &report, std::string_view family, verdict result,
                      std::string_view topic, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    report.lines.push_back({std::string(topic), result, vformat(fmt, args), std::string(family)});
    va_end(args);
}

check_counts count_verdicts(const check_report &report)
{
    check_counts counts;
    for (const auto &line : report.lines) {
        switch (line.result) {
        case verdict::pass: ++counts.pass; break;
        case verdict::warn: ++counts.warn; break;
        case verdict::fail: ++counts.fail; break;
        }
    }
    return counts;
}

// Splits the families into those that install and those refused, keeping their given order. With
// families A and B, a fail line for A alone refuses A and installs B; a fail line without a family
// refuses both. Warnings play no part, whatever the strict setting.
family_outcome family_outcomes(const check_report &report, const std::vector<std::string> &families)
{
    const bool any_fail = std::any_of(report.lines.begin(), report.lines.end(), [](const auto &l) {
        return l.result == verdict::fail && l.family.empty();
    });
    family_outcome outcome;
    for (const auto &family : families) {
        const bool fails = any_fail ||
                           std::any_of(report.lines.begin(), report.lines.end(), [&](const auto &l) {
                               return l.result == verdict::fail && l.family == family;
                           });
        (fails ? outcome.refuse : outcome.install).push_back(family);
    }
    return outcome;
}

int check_exit_status(const check_report &report, bool strict)
{
    const check_counts counts = count_verdicts(report);
    // The conditional binds looser than ||, so the whole test selects 1 or 0. Two warnings and no
    // failures give 0 normally and 1 when strict.
    return counts.fail > 0 || (strict && counts.warn > 0) ? 1 : 0;
}

const char *verdict_name(verdict result)
{
    switch (result) {
    case verdict::pass: return "pass";
    case verdict::warn: return "warn";
    case verdict::fail: return "fail";
    }
    // Reached only by a value outside the enumerators; it reads as a failure, not as a pass.
    return "fail";
}

// Returns the length, 1 to 4, of the well-formed UTF-8 sequence starting at the offset, or 0 if it
// is malformed or cut short. Callers step by the result, so they must handle 0 themselves or their
// loops would never advance.
std::size_t utf8_sequence(std::string_view text, std::size_t at)
{
    // Reading past the end yields 0, which lies outside each continuation range, so a truncated
    // sequence is rejected without a separate length check.
    const auto byte = [&](std::size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
    };
    const unsigned lead = byte(0);
    const auto follows = [&](std::size_t i, unsigned low, unsigned high) {
        return byte(i) >= low && byte(i) <= high;
    };
    if (lead < 0x80)
        return 1;
    // Leads 0xC0 and 0xC1 are left out because they could only encode ASCII in overlong form.
    if (lead >= 0xC2 && lead <= 0xDF)
        return follows(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // No overlong forms, no surrogates.
        const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
        // Surrogates start at U+D800, encoded ED A0 80, so capping the second byte at 0x9F after
        // 0xED shuts them out.
        const unsigned high = lead == 0xED ? 0x9F : 0xBF;
        return follows(1, low, high) && follows(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // No overlong forms, nothing above U+10FFFF.
        const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
        return follows(1, low, high) && follows(2, 0x80, 0xBF) && follows(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// Makes a name printable on one line: control characters and malformed bytes become \xNN, while
// other well-formed UTF-8 stays readable. The backslash is escaped too, so a literal "\x0a" in a
// name cannot be confused with an escaped newline.
std::string shown_name(std::string_view name)
{
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto byte = static_cast<unsigned char>(name[i]);
        const std::size_t length = utf8_sequence(name, i);
        // C1 controls (U+0080 to U+009F) steer terminals as the C0 ones do.
        const bool c1 = byte == 0xC2 && length == 2 && static_cast<unsigned char>(name[i + 1]) < 0xA0;
        // Only one byte is consumed per escape. For C2 9B the first round writes \xc2; the second
        // finds 9B alone, which is malformed, and writes \x9b.
        if (length == 0 || byte < 0x20 || byte == 0x7F || byte == '\\' || c1) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
            ++i;
        } else {
            out.append(name.substr(i, length));
            i += length;
        }
    }
    return out;
}

// Returns the text as a quoted JSON string. Each malformed byte becomes its own replacement
// character, so the output is valid UTF-8 whatever the input, though such bytes cannot be
// recovered from it.
std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        const std::size_t length = utf8_sequence(text, i);
        if (length == 0) {
            out += "\\ufffd";  // a byte that is no UTF-8
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        // From here the character is a single ASCII byte, so the index can advance before the
        // switch.
        ++i;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string report_text(const check_report &report, const std::vector<std::string> &families,
                        bool strict)
{
    std::string text;
    for (const auto &line : report.lines) {
        text += verdict_name(line.result);
        text += "  ";
        text += line.topic;
        if (!line.family.empty())
            text += " (" + line.family + ")";
        text += ": " + line.text + "\n";
    }
    const check_counts counts = count_verdicts(report);
    // Outcomes ignore strict while the status honours it, so a report with only warnings can list
    // the families as installable and still end in FAIL.
    const family_outcome outcome = family_outcomes(report, families);
    const int status = check_exit_status(report, strict);
    char totals[96];
    std::snprintf(totals, sizeof totals, "%zu pass, %zu warn, %zu fail", counts.pass, counts.warn,
                  counts.fail);
    text += "\nsummary: ";
    text += totals;
    if (outcome.refuse.empty()) {
        text += "; the package installs on " + joined(outcome.install);
    } else {
        text += "; the install fails on " + joined(outcome.refuse);
        if (!outcome.install.empty())
            text += ", and passes on " + joined(outcome.install);
    }
    if (status != 0 && outcome.refuse.empty())
        text += " (--strict: warnings count)";
    text += status == 0 ? "\nresult: PASS\n" : "\nresult: FAIL\n";
    return text;
}

std::string report_json(const check_report &report, const std::vector<std::string> &families,
                        bool strict)
{
    std::string out = "{\n  \"checks\": [\n";
    for (std::size_t i = 0; i < report.lines.size(); ++i) {
        const check_line &line = report.lines[i];
        out += "    {\"topic\": " + json_string(line.topic) +
               ", \"verdict\": " + json_string(verdict_name(line.result));
        if (!line.family.empty())
            out += ", \"family\": " + json_string(line.family);
        out += ", \"text\": " + json_string(line.text) + "}";
        // JSON allows no trailing comma, so the last entry gets a bare newline.
        out += i + 1 < report.lines.size() ? ",\n" : "\n";
    }
    const check_counts counts = count_verdicts(report);
    const family_outcome outcome = family_outcomes(report, families);
    auto names = [](const std::vector<std::string> &list) {
        std::string text = "[";
        for (std::size_t i = 0; i < list.size(); ++i)
            text += (i ? ", " : "") + json_string(list[i]);
        return text + "]";
    };
    char totals[128];
    std::snprintf(totals, sizeof totals, "{\"pass\": %zu, \"warn\": %zu, \"fail\": %zu}",
                  counts.pass, counts.warn, counts.fail);
    const int status = check_exit_status(report, strict);
    out += "  ],\n  \"summary\": " + std::string(totals) + ",\n";
    out += "  \"installs_on\": " + names(outcome.install) + ",\n";
    out += "  \"fails_on\": " + names(outcome.refuse) + ",\n";
    out += std::string("  \"result\": ") + (status == 0 ? "\"pass\"" : "\"fail\"") + ",\n";
    out += "  \"exit_status\": " + std::to_string(status) + "\n}\n";
    return out;
}
