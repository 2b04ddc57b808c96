/*
 * Compares the exact text log_message sends to the console and to the log file. The tests run one
 * log call inside capture, which redirects stdout, points the shared log_file at a temporary file
 * and hands back both texts.
 */
#include "ksv_common/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// What one call wrote to the console and to an open log file.
struct log_capture {
    std::string console;
    std::string file;
};

std::string read_stream(FILE *stream)
{
    // The stream was just written to; C requires a flush or a reposition before reading it, and
    // reading has to start at the beginning.
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0)
        text.append(chunk, n);
    return text;
}

template <typename Call>
log_capture capture(Call call, bool with_file = true)
{
    FILE *file = with_file ? std::tmpfile() : nullptr;
    log_file = file;
    testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    log_capture out{testing::internal::GetCapturedStdout(), ""};
    // Cleared before the file is closed, so that no later log call can write to a closed stream.
    log_file = nullptr;
    if (file) {
        out.file = read_stream(file);
        std::fclose(file);
    }
    return out;
}

struct level_case {
    unsigned level;
    const char *expected;  // record for "abc\r\n" logged by main at line 55 of F
};

// The message's own line ending is kept and one more newline follows it, hence "\r\n\n". Level 3
// gives a record without a tag, while 0, 64 and LOG_WARN give no output.
constexpr level_case level_cases[] = {
    {LOG_FAIL, "[FAIL][F:main():55]abc\r\n\n"},
    {LOG_INFO, "[INFO][F:main():55]abc\r\n\n"},
    {LOG_LOG, "[LOG][F:main():55]abc\r\n\n"},
    {LOG_DEBUG, "[DEBUG][F:main():55]abc\r\n\n"},
    {LOG_WARN, ""},
    {0, ""},
    {3, "[F:main():55]abc\r\n\n"},
    {64, ""},
};

TEST(LogMessage, RecordLayoutByLevel)
{
    for (const auto &c : level_cases) {
        const auto out = capture([&] { log_message(c.level, "F", "main", 55, "abc\r\n"); });
        EXPECT_EQ(out.console, c.expected) << "level " << c.level;
        EXPECT_EQ(out.file, c.expected) << "level " << c.level;
    }
}

TEST(LogMessage, RawGoesToConsoleOnlyWithoutPrefixOrNewline)
{
    const auto out = capture([] { log_message(LOG_RAW, "F", "main", 1, "\033[1;31m\r\n\033[m"); });
    EXPECT_EQ(out.console, "\033[1;31m\r\n\033[m");
    EXPECT_EQ(out.file, "");
}

// The limit applies to the message alone: the file gets the whole prefix, 1023 of the 2000
// characters and the newline.
TEST(LogMessage, LogFileKeepsFirst1023CharactersConsoleGetsAll)
{
    const std::string text(2000, 'x');
    const auto out = capture([&] { log_message(LOG_INFO, "F", "f", 7, "%s", text.c_str()); });
    EXPECT_EQ(out.console, "[INFO][F:f():7]" + text + "\n");
    EXPECT_EQ(out.file, "[INFO][F:f():7]" + std::string(1023, 'x') + "\n");
}

TEST(LogMessage, WithoutLogFileConsoleHasTheSameLayout)
{
    const auto out =
        capture([] { log_message(LOG_DEBUG, "F", "g", 9, "n=%d\n", 42); }, /*with_file=*/false);
    EXPECT_EQ(out.console, "[DEBUG][F:g():9]n=42\n\n");
}

// The + 1 points at the log call directly below, so the two statements must stay on adjacent
// lines.
void log_from_here(int *line)
{
    *line = __LINE__ + 1;
    KSV_LOG(LOG_INFO, "hi");
}

TEST(LogMessage, MacroNamesTheRepositoryRelativeFileFunctionAndLine)
{
    int line = 0;
    const auto out = capture([&] { log_from_here(&line); });
    EXPECT_EQ(out.console,
              "[INFO][tests/unit/log_test.cpp:log_from_here():" + std::to_string(line) + "]hi\n");
}

}  // namespace
