// Threat: the paths of the command line (a package on a stick may have any name), which go into
// every shell command line of the install: read back by /bin/sh, shell_word's output must be
// one word that is the path itself, with nothing run, expanded or cut.
// Input: the path (a command-line argument: up to its first NUL).
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>

#include "fuzz_support.h"
#include "ksv_common/command.h"

namespace {

// What /bin/sh makes of `script`: its standard output, or "exit N" when it did not end with 0.
std::string run_shell(const std::string &script)
{
    std::array<int, 2> out{};
    if (::pipe2(out.data(), O_CLOEXEC) != 0)
        std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::array<char *, 4> argv = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                                  const_cast<char *>(script.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0)
        std::abort();
    std::string output;
    char chunk[4096];
    ssize_t n;
    // libFuzzer's timeout timer interrupts calls: EINTR is no end.
    while ((n = ::read(out[0], chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno != EINTR)
            std::abort();
        if (n > 0)
            output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            std::abort();
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "exit " + std::to_string(status);
    return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string path(reinterpret_cast<const char *>(data), size);
    path.resize(std::string_view(path).find('\0') == std::string_view::npos ? path.size()
                                                                              : path.find('\0'));
    const std::string word = shell_word(path);

    // Plain path characters stay as they are; anything else is quoted, never dropped.
    const bool plain = !path.empty() && path.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789/._-+,:@%") == std::string::npos;
    FUZZ_CHECK(plain == (word == path));
    FUZZ_CHECK(word.size() >= path.size());

    // In a command line between other words: one word, the path, and nothing else happens.
    const std::string script =
        "set -- " + word + " end; printf '%s|%s|%s' \"$#\" \"$2\" \"$1\"";
    FUZZ_CHECK(run_shell(script) == "2|end|" + path);
    return 0;
}
