// Shell command lines: composing them safely and running them one at a time.
#pragma once

#include <string>
#include <string_view>

// Runs `cmd` with /bin/sh and waits for it. 0 when its status is 0, -1 otherwise.
// `line` and `file` name the caller in the failure message.
int ksv_command(const char *cmd, int line, const char *file, int echo);

// Runs a composed command line on behalf of the call site.
#define KSV_COMMAND(cmd, echo) ksv_command((cmd).c_str(), __LINE__, __FILE__, (echo))

// printf-style formatting into a string of any length: command lines are never cut.
std::string format_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A path as one shell word: unchanged when it holds only plain path characters,
// otherwise single-quoted so that blanks and metacharacters stay part of the name.
std::string shell_word(std::string_view path);
