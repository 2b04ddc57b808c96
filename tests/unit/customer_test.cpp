#include "ksv_customer/customer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "console_capture.h"
#include "ksv_common/command.h"
#include "ksv_common/ksvimgdesc.h"
#include "scratch_dir.h"

namespace {

// A UI that records its kind, its arguments and its standard input, then waits for the
// installer to close that input.
std::string recording_ui(const char *kind)
{
    return format_text("#!/bin/sh\n"
                       "rec=\"$(dirname \"$0\")/../ui.rec\"\n"
                       "{ echo kind=%s; echo argc=$#; for a; do echo \"arg=$a\"; done\n"
                       "  [ -p /dev/stdin ] && echo stdin=pipe; } > \"$rec\"\n"
                       "cat > /dev/null\n"
                       "echo stdin=closed >> \"$rec\"\n",
                       kind);
}

// A board in a directory: display nodes under dev/, the work directory tmp/.
struct customer_board {
    scratch_dir dir;
    std::string dev = dir.at("dev");
    std::string tmp = dir.at("tmp");
    ksvimgdesc desc{};
    std::string console;

    customer_board()
    {
        std::filesystem::create_directories(dev);
        std::filesystem::create_directories(tmp);
        desc.reboot_enable = 1;
    }
    customer_board(const customer_board &) = delete;
    customer_board &operator=(const customer_board &) = delete;
    ~customer_board()
    {
        if (desc.ui_pipe)
            pclose(desc.ui_pipe);
    }

    void node(const std::string &name) { dir.put("dev/" + name, ""); }

    // UI archives of the given names, each with a recording UI of its kind (or no program).
    void tools(const std::vector<std::string> &archives, bool with_program = true)
    {
        std::string members;
        for (const auto &archive : archives) {
            const std::string ui_dir = dir.at("build/" + archive + ".d");
            if (with_program) {
                const std::string program = dir.put("build/" + archive + ".d/install_UI.exe",
                                                    recording_ui(archive.c_str()));
                std::filesystem::permissions(program, std::filesystem::perms::all);
            } else {
                dir.put("build/" + archive + ".d/readme.txt", "no program");
            }
            ASSERT_EQ(std::system(format_text("tar -cf %s/build/%s -C %s .", dir.path.c_str(),
                                              archive.c_str(), ui_dir.c_str())
                                      .c_str()),
                      0);
            members += " " + archive;
        }
        dir.put("build/install.bmap", "<bmap/>");
        ASSERT_EQ(std::system(format_text("tar -cf %s/tools.tar -C %s/build install.bmap%s",
                                          dir.path.c_str(), dir.path.c_str(), members.c_str())
                                  .c_str()),
                  0);
        std::snprintf(desc.tool_path.data(), desc.tool_path.size(), "%s",
                      dir.at("tools.tar").c_str());
    }

    int start()
    {
        int result = 99;
        console = console_of([&] {
            result = ksv_customer_init(&desc, {dev.c_str(), tmp.c_str()});
        });
        return result;
    }

    // What the UI recorded once its standard input was closed.
    std::string recorded()
    {
        if (desc.ui_pipe) {
            pclose(desc.ui_pipe);
            desc.ui_pipe = nullptr;
        }
        return read_file(tmp + "/installUI/../ui.rec");
    }
};

TEST(UiArchive, ByDisplayKind)
{
    EXPECT_STREQ(ui_archive_name(display_kind::framebuffer), "customer.tar");
    EXPECT_STREQ(ui_archive_name(display_kind::drm), "customer_drm.tar");
    EXPECT_EQ(ui_archive_name(display_kind::none), nullptr);
}

TEST(CustomerBoard, NoDisplayRunsNothingAndClearsTheCountdown)
{
    customer_board b;
    b.tools({"customer.tar", "customer_drm.tar"});
    EXPECT_EQ(b.start(), -1);
    EXPECT_EQ(b.desc.ui_pipe, nullptr);
    EXPECT_EQ(b.desc.reboot_enable, 0u);
    EXPECT_EQ(b.console.rfind("[LOG][src/ksv_customer/customer.cpp:ksv_customer_init():", 0), 0u);
    EXPECT_NE(b.console.find("]no fb0 found, stop IPC with ap\n\n"), std::string::npos)
        << b.console;
    EXPECT_EQ(b.console.find("Command:"), std::string::npos) << b.console;
    EXPECT_FALSE(std::filesystem::exists(b.tmp + "/installUI"));
}

struct display_case {
    std::vector<std::string> nodes;
    const char *kind;  // the archive the UI came from
    bool fb0_found;    // "/dev/fb0 found" logged
    bool linked;       // the graphics framebuffer linked to fb0
    bool drm_found;    // "/dev/dri/card0 found" printed
};

const display_case display_cases[] = {
    {{"fb0"}, "customer.tar", true, false, false},
    {{"fb0", "graphics/fb0", "dri/card0"}, "customer.tar", true, false, false},
    {{"graphics/fb0"}, "customer.tar", false, true, false},
    {{"graphics/fb0", "dri/card0"}, "customer.tar", false, true, false},
    {{"dri/card0"}, "customer_drm.tar", false, false, true},
};

TEST(CustomerDisplays, DetectedInOrderAndTheArchiveByKind)
{
    for (const auto &c : display_cases) {
        customer_board board;
        for (const auto &n : c.nodes)
            board.node(n);
        board.tools({"customer.tar", "customer_drm.tar"});
        const std::string where = testing::PrintToString(c.nodes);

        EXPECT_EQ(board.start(), 0) << where;
        EXPECT_NE(board.desc.ui_pipe, nullptr);
        EXPECT_EQ(board.desc.reboot_enable, 1u);
        const std::string &console = board.console;
        EXPECT_EQ(console.find("]/dev/fb0 found\n\n") != std::string::npos, c.fb0_found) << where;
        if (const auto found = console.find("]/dev/fb0 found"); found != std::string::npos) {
            const std::size_t record = console.rfind('\n', found) + 1;
            EXPECT_EQ(console.substr(record, found - record)
                          .rfind("[LOG][src/ksv_customer/customer.cpp:ksv_customer_init():", 0),
                      0u);
        }
        EXPECT_EQ(console.find("/dev/dri/card0 found\n") != std::string::npos, c.drm_found)
            << where;
        EXPECT_EQ(console.find("]Command:ln -s " + board.dev + "/graphics/fb0 " + board.dev +
                               "/fb0\r\n") != std::string::npos,
                  c.linked)
            << where << console;
        EXPECT_EQ(c.linked, std::filesystem::is_symlink(board.dev + "/fb0"));
        const std::size_t extraction =
            console.find("]Command:tar xvf " + board.dir.at("tools.tar") + " -C " + board.tmp +
                         " " + c.kind + "\r\n");
        ASSERT_NE(extraction, std::string::npos) << where << console;
        // Announced at LOG_INFO.
        const std::size_t record = console.rfind('\n', extraction) + 1;
        EXPECT_EQ(console.substr(record, 6), "[INFO]") << where << console;

        const std::string program = board.tmp + "/installUI/install_UI.exe";
        EXPECT_NE(console.find("]cmd:" + program + " " + board.tmp + "/progress\r\n\n"),
                  std::string::npos)
            << console;
        struct stat st {};
        ASSERT_EQ(stat(program.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);  // archived as 0777
        EXPECT_EQ(board.recorded(), std::string("kind=") + c.kind + "\nargc=1\narg=" + board.tmp +
                                        "/progress\nstdin=pipe\nstdin=closed\n")
            << where;
    }
}

TEST(CustomerBoard, ToolArchiveWithoutTheUiArchive)
{
    customer_board b;
    b.node("dri/card0");
    b.tools({"customer.tar"});
    EXPECT_EQ(b.start(), -1);
    EXPECT_NE(b.console.find("]Can't extract customer!\r\n\n"), std::string::npos) << b.console;
    EXPECT_EQ(b.desc.ui_pipe, nullptr);
    EXPECT_EQ(b.desc.reboot_enable, 0u);
    EXPECT_FALSE(std::filesystem::exists(b.tmp + "/installUI"));
}

TEST(CustomerBoard, UiArchiveWithoutTheProgramStillCountsAsStarted)
{
    customer_board b;
    b.node("fb0");
    b.tools({"customer.tar"}, false);
    EXPECT_EQ(b.start(), 0);
    EXPECT_EQ(b.desc.reboot_enable, 1u);
    EXPECT_NE(b.desc.ui_pipe, nullptr);
    EXPECT_NE(b.console.find("]                                         \r\n\n"),
              std::string::npos);
}

}  // namespace
