#include "ksv_customer/progress.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "scratch_dir.h"

namespace {

// Runs `call` in a child process: its exit status as waitpid gives it.
template <typename Call>
int in_child(Call call)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        std::_Exit(call());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

bool sigpipe_blocked_or_pending()
{
    sigset_t mask;
    sigset_t pending;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    sigpending(&pending);
    return sigismember(&mask, SIGPIPE) || sigismember(&pending, SIGPIPE);
}

TEST(ProgressWrite, AReaderThatHasGoneEndsNothing)
{
    // The child keeps SIGPIPE's default action, as the installer does: a raised signal
    // would end it with the signal instead of the exit code.
    const int status = in_child([] {
        int ends[2];
        if (::pipe(ends) != 0)
            return 3;
        ::close(ends[0]);
        const bool written = progress_write(ends[1], "BURN_FAIL\n");
        struct sigaction action {};
        sigaction(SIGPIPE, nullptr, &action);
        // What the tools started later inherit: default action, not blocked, nothing pending.
        const bool as_before = action.sa_handler == SIG_DFL && !sigpipe_blocked_or_pending();
        return !written && as_before ? 0 : 1;
    });
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProgressWrite, AReaderGetsTheLine)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    EXPECT_TRUE(progress_write(ends[1], "BURN_FAIL\n"));
    std::string got(32, '\0');
    got.resize(static_cast<std::size_t>(::read(ends[0], got.data(), got.size())));
    EXPECT_EQ(got, "BURN_FAIL\n");
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(ProgressSend, OnlyAFifoWithAReader)
{
    const scratch_dir dir;
    const std::string fifo = dir / "progress";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No reader and no UI started: at once, nothing sent.
    EXPECT_FALSE(ksv_progress_send(fifo.c_str(), "BURN_FAIL\n", false));
    EXPECT_FALSE(ksv_progress_send((dir / "missing").c_str(), "BURN_FAIL\n", true));
    EXPECT_FALSE(ksv_progress_send(dir.put("plain", "").c_str(), "BURN_FAIL\n", true));

    // A UI that opens its end a little later still gets the line.
    std::string got;
    std::thread reader([&] {
        ::usleep(200 * 1000);
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        char buffer[32];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    });
    EXPECT_TRUE(ksv_progress_send(fifo.c_str(), "BURN_FAIL\n", true));
    reader.join();
    EXPECT_EQ(got, "BURN_FAIL\n");
}

}  // namespace
