// The verdicts of a package check: one line per check, a summary, text or JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum class verdict { pass, warn, fail };

struct check_line {
    std::string topic;   // what was checked: "tool archive", "block map", ...
    verdict result;
    std::string text;
    std::string family;  // the board family the line is about; empty for every board
};

struct check_report {
    std::vector<check_line> lines;
};

void check_add(check_report &report, verdict result, std::string_view topic, const char *fmt,
               ...) __attribute__((format(printf, 4, 5)));
void check_add_family(check_report &report, std::string_view family, verdict result,
                      std::string_view topic, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

struct check_counts {
    std::size_t pass = 0;
    std::size_t warn = 0;
    std::size_t fail = 0;
};
check_counts count_verdicts(const check_report &report);

// Families the package installs on and those it does not, in the order given.
struct family_outcome {
    std::vector<std::string> install;
    std::vector<std::string> refuse;
};
family_outcome family_outcomes(const check_report &report, const std::vector<std::string> &families);

// 0: the package installs on every family checked; 1: a fail (with `strict`, also a warning).
int check_exit_status(const check_report &report, bool strict);

const char *verdict_name(verdict result);
// Bytes of a UTF-8 sequence that starts at `at` (1 to 4), or 0 when none does.
std::size_t utf8_sequence(std::string_view text, std::size_t at);
// A name from a package as the report shows it: valid UTF-8, with control characters (C0 and
// C1), bytes that are no UTF-8 and the backslash written as \xNN.
std::string shown_name(std::string_view name);
// A JSON string of `text`; bytes that are no UTF-8 become U+FFFD, so the output is UTF-8.
std::string json_string(std::string_view text);

std::string report_text(const check_report &report, const std::vector<std::string> &families,
                        bool strict);
std::string report_json(const check_report &report, const std::vector<std::string> &families,
                        bool strict);
