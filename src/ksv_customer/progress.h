// The installer's own lines into the progress pipe of the install UI.
#pragma once

#include <string_view>

inline constexpr const char *PROGRESS_PIPE = "/tmp/progress";

// Writes `line` into `fd`, a pipe opened for writing: true when all of it went in. A reader
// that closed its end gives false, not the SIGPIPE that would end the installer.
bool progress_write(int fd, std::string_view line);

// Sends `line` to a listening install UI. Never blocks: the pipe at `pipe_path` is opened
// without waiting for a reader; a UI we started (`ui_started`) gets a short while to open its
// end. No reader, no pipe, or a reader gone: false.
bool ksv_progress_send(const char *pipe_path, std::string_view line, bool ui_started);
