#include "ksv_customer/progress.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "ksv_common/unique_fd.h"

namespace {

// How long a line waits for the install UI to open the progress pipe.
constexpr int READER_WAIT_MS = 2000;
constexpr int READER_POLL_MS = 50;

}  // namespace

bool progress_write(int fd, std::string_view line)
{
    // Blocked only around this write: the tools started later inherit the mask as it was.
    sigset_t pipe_signal;
    sigset_t saved;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_signal, &saved);
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0 && errno == EPIPE) {
        // The reader went away: take the signal this write raised before it is unblocked.
        const timespec now{};
        while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
        }
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return written == static_cast<ssize_t>(line.size());
}

bool ksv_progress_send(const char *pipe_path, std::string_view line, bool ui_started)
{
    for (int waited_ms = 0;; waited_ms += READER_POLL_MS) {
        const unique_fd fd(::open(pipe_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd) {
            struct stat st {};
            return ::fstat(fd.get(), &st) == 0 && S_ISFIFO(st.st_mode) &&
                   progress_write(fd.get(), line);
        }
        // ENXIO: nobody reads yet. A UI we started may still be opening its end.
        if (errno != ENXIO || !ui_started || waited_ms >= READER_WAIT_MS)
            return false;
        ::usleep(READER_POLL_MS * 1000);
    }
}
