// Installer log: console and /tmp/install.log, one prefixed record per message.
#pragma once

#include <cstdint>
#include <cstdio>

inline constexpr unsigned LOG_FAIL = 1;
inline constexpr unsigned LOG_INFO = 2;
inline constexpr unsigned LOG_LOG = 4;
inline constexpr unsigned LOG_DEBUG = 8;
inline constexpr unsigned LOG_WARN = 16;
inline constexpr unsigned LOG_RAW = 32;

// Enabled levels, fixed at build time: everything but LOG_WARN.
inline constexpr std::uint32_t log_level_mask = 0x2F;

inline constexpr const char *INSTALL_LOG_PATH = "/tmp/install.log";

// The open install log, or null. Opened and closed by the install sequence only.
extern FILE *log_file;

// Size of the per-message buffer for the log file (the console gets the message whole).
inline constexpr std::size_t LOG_MESSAGE_BUFFER = 1024;

void log_message(unsigned level, const char *file, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Failure messages are shown in red, the success banner in green.
#define KSV_FAIL_TEXT(text) "\033[1;31m" text "\033[m"
#define KSV_SUCCESS_TEXT(text) "\033[1;32m" text "\033[m"

// Logs with the call site's source file (relative to the repository), function and line.
#define KSV_LOG(level, ...) log_message((level), __FILE__, __func__, __LINE__, __VA_ARGS__)
