/*
 * Composes shell command lines as strings and runs them synchronously through system(). Text from
 * format_text and words quoted by shell_word end up in ksv_command, which reduces each outcome to
 * 0 or -1.
 */
#include "ksv_common/command.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "ksv_common/log.h"

int ksv_command(const char *cmd, int line, const char *file, int echo)
{
    KSV_LOG(echo == 1 ? LOG_INFO : LOG_DEBUG, "Command:%s\r\n", cmd);
    // Keep the console in order: our records before the tool's own output.
    std::fflush(stdout);
    const int status = std::system(cmd);
    std::fflush(stdout);
    std::fflush(stderr);
    if (status == 0)
        return 0;
    // The status is system()'s raw value, not the exit code: on Linux, exit code 1 shows as 256.
    KSV_LOG(LOG_DEBUG, "Can't exec command:%s, (line=%d) (file=%s) (ret=%d)\r\n", cmd, line, file,
            status);
    return -1;
}

std::string format_text(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Measuring uses up one argument list, so the second pass needs its own.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<std::size_t>(length));
        std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    }
    va_end(args);
    return text;
}

namespace {

constexpr bool is_plain_path_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' ||
           c == '%';
}

}  // namespace

std::string shell_word(std::string_view path)
{
    // An empty path counts as not plain and becomes '', which keeps it a word of its own.
    bool plain = !path.empty();
    for (const char c : path)
        plain = plain && is_plain_path_char(c);
    if (plain)
        return std::string(path);

    std::string quoted = "'";
    for (const char c : path) {
        // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}
