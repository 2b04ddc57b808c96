#include "ksv_common/command.h"

#include <gtest/gtest.h>

#include <string>

#include "ksv_common/log.h"

namespace {

struct command_case {
    const char *cmd;
    int echo;
    int result;
    const char *level_tag;  // tag of the "Command:" record
    const char *failure;    // expected failure record, or empty
};

constexpr command_case command_cases[] = {
    {"true", 1, 0, "[INFO]", ""},
    {"true", 0, 0, "[DEBUG]", ""},
    {"true", 7, 0, "[DEBUG]", ""},
    {"exit 2", 1, -1, "[INFO]",
     "]Can't exec command:exit 2, (line=77) (file=caller.cpp) (ret=512)\r\n\n"},
    {"false; true", 1, 0, "[INFO]", ""},
    {"true | false", 0, -1, "[DEBUG]",
     "]Can't exec command:true | false, (line=77) (file=caller.cpp) (ret=256)\r\n\n"},
    {"kill -9 $$", 1, -1, "[INFO]",
     "]Can't exec command:kill -9 $$, (line=77) (file=caller.cpp) (ret=9)\r\n\n"},
};

TEST(KsvCommand, StatusAndRecords)
{
    for (const auto &c : command_cases) {
        testing::internal::CaptureStdout();
        const int result = ksv_command(c.cmd, 77, "caller.cpp", c.echo);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result) << c.cmd;
        const std::string record =
            std::string(c.level_tag) + "[src/ksv_common/command.cpp:ksv_command():";
        EXPECT_EQ(console.rfind(record, 0), 0u) << console;
        EXPECT_NE(console.find(std::string("]Command:") + c.cmd + "\r\n\n"), std::string::npos)
            << console;
        if (*c.failure)
            EXPECT_NE(console.find(c.failure), std::string::npos) << console;
        else
            EXPECT_EQ(console.find("Can't exec"), std::string::npos) << console;
    }
}

TEST(FormatText, IsNeverCut)
{
    const std::string long_path(4000, 'p');
    EXPECT_EQ(format_text("tar xvf %s -C /tmp", long_path.c_str()),
              "tar xvf " + long_path + " -C /tmp");
    EXPECT_EQ(format_text("%s", ""), "");
}

struct word_case {
    const char *path;
    const char *word;
};

constexpr word_case word_cases[] = {
    {"/mnt/usb/install.img", "/mnt/usb/install.img"},
    {"pkg-1.2_a+b,c:d@e%f", "pkg-1.2_a+b,c:d@e%f"},
    {"a b", "'a b'"},
    {"x;touch /tmp/pwned", "'x;touch /tmp/pwned'"},
    {"$(reboot)", "'$(reboot)'"},
    {"it's", "'it'\\''s'"},
    {"", "''"},
};

TEST(ShellWord, PlainPathsStayAsTheyAreOthersBecomeOneWord)
{
    for (const auto &c : word_cases)
        EXPECT_EQ(shell_word(c.path), c.word) << c.path;
}

TEST(ShellWord, TheShellSeesExactlyTheName)
{
    for (const char *name : {"a b", "x;touch /tmp/pwned", "$(id)", "it's", "*", "`id`", "a\nb"}) {
        const std::string cmd = "printf %s " + shell_word(name);
        FILE *pipe = popen(cmd.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string echoed;
        char chunk[256];
        std::size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            echoed.append(chunk, n);
        EXPECT_EQ(pclose(pipe), 0);
        EXPECT_EQ(echoed, name);
    }
}

}  // namespace
