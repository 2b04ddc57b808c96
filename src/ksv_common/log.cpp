/*
 * Prints each enabled message to the console and, while log_file is open, repeats it there as
 * prefix, text and newline. LOG_RAW messages are the exception: they reach the console only, bare.
 */
#include "ksv_common/log.h"

#include <array>
#include <cstdarg>

FILE *log_file = nullptr;

namespace {

// Every format must consume the same three arguments in this order: file, function, line.
const char *prefix_format(unsigned level)
{
    switch (level) {
    case LOG_FAIL: return "[FAIL][%s:%s():%d]";
    case LOG_INFO: return "[INFO][%s:%s():%d]";
    case LOG_LOG: return "[LOG][%s:%s():%d]";
    case LOG_DEBUG: return "[DEBUG][%s:%s():%d]";
    case LOG_WARN: return "[WARN][%s:%s():%d]";  // not reached while log_level_mask leaves it out
    default: return "[%s:%s():%d]";
    }
}

}  // namespace

void log_message(unsigned level, const char *file, const char *func, int line, const char *fmt, ...)
{
    // The mask 0x2F lacks bit 16, so LOG_WARN ends here.
    if ((level & log_level_mask) == 0)
        return;

    va_list args;
    va_start(args, fmt);
    if (level == LOG_RAW) {
        std::vprintf(fmt, args);
        va_end(args);
        return;
    }

    const char *prefix = prefix_format(level);
    std::printf(prefix, file, func, line);
    if (log_file)
        std::fprintf(log_file, prefix, file, func, line);

    va_list for_file;
    // The copy must be taken before vprintf, which uses up `args`; the file's text is formatted
    // from the copy.
    va_copy(for_file, args);
    std::vprintf(fmt, args);
    va_end(args);

    // The log file keeps at most LOG_MESSAGE_BUFFER - 1 characters of a message.
    std::array<char, LOG_MESSAGE_BUFFER> buffer{};
    std::vsnprintf(buffer.data(), buffer.size(), fmt, for_file);
    va_end(for_file);
    if (log_file)
        std::fputs(buffer.data(), log_file);

    std::putchar('\n');
    if (log_file)
        std::fputc('\n', log_file);
}
