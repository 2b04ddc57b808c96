/*
 * Runs ksv_burn_bootcode against a directory laid out like a board and checks its result, its
 * console, the boot partitions and their force_ro guards. The fixture creates the board and points
 * the global pblock_name at it, tools() packs the archive and burn() runs the step, in that order.
 * The number of commands on the console shows how far a run got: one to extract, then for each
 * partition one to open the guard, one to copy and one to close the guard, seven in a full run.
 */
#include "ksv_common/bootpart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ksv_common/chip.h"
#include "ksv_common/command.h"
#include "ksv_common/ksvimgdesc.h"
#include "console_capture.h"
#include "scratch_dir.h"

namespace {

// Four blocks of a byte that boot_code() does not produce, so an untouched partition is easy to
// tell from a written one.
const std::string OLD_BOOT(16384, '\xaa');

// The pattern repeats every 23 bytes, which does not divide 4096: the second block starts with C
// where the first starts with A, so swapped or repeated blocks show.
std::string boot_code(std::size_t size)
{
    std::string code(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        code[i] = static_cast<char>('A' + i % 23);
    return code;
}

// Steps on by one character after a match, so overlapping matches count as well.
std::size_t count_of(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// A board in a directory: boot partitions with old contents, their guards at 1, and a tool
// archive, with or without the boot code.
struct BootpartBoard : testing::Test {
    // Must come before the strings below, which are built from it.
    scratch_dir dir;
    std::string staging = dir.at("tmp/bootloader");
    std::string sys_block = dir.at("sys/block");
    std::string device = dir.at("dev/mmcblk0");
    ksvimgdesc desc{};
    std::string console;

    void SetUp() override
    {
        dir.put("dev/mmcblk0boot0", OLD_BOOT);
        dir.put("dev/mmcblk0boot1", OLD_BOOT);
        dir.put("sys/block/mmcblk0boot0/force_ro", "1\n");
        dir.put("sys/block/mmcblk0boot1/force_ro", "1\n");
        // Points into the fixture's own string, so it holds as long as the test runs; TearDown
        // clears it before that string is destroyed.
        pblock_name = device.c_str();
    }
    void TearDown() override { pblock_name = nullptr; }

    // Packs install.bmap and, unless code is null, the boot code, then names the archive in the
    // descriptor. A failed assertion here ends this function but not the test that called it.
    void tools(const std::string &path, const std::string *code)
    {
        dir.put("pkg/install.bmap", "<bmap/>");
        if (code)
            dir.put("pkg/boot_emmc.bind.bin", *code);
        // The -C option makes the archive hold bare file names; shell_word keeps a path with
        // blanks or quotes in one piece.
        const std::string cmd =
            format_text("tar -cf %s -C %s install.bmap%s", shell_word(path).c_str(),
                        dir.at("pkg").c_str(), code ? " boot_emmc.bind.bin" : "");
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::snprintf(desc.tool_path.data(), desc.tool_path.size(), "%s", path.c_str());
    }

    int burn()
    {
        // A value the tests do not expect from the step, so a call that sets nothing cannot pass
        // for a result.
        int result = 99;
        console = console_of([&] {
            result = ksv_burn_bootcode(&desc, {staging.c_str(), sys_block.c_str()});
        });
        return result;
    }

    std::string boot(int n) const
    {
        return read_file(dir.at("dev/mmcblk0boot" + std::to_string(n)));
    }
    std::string guard(int n) const
    {
        return read_file(dir.at("sys/block/mmcblk0boot" + std::to_string(n) + "/force_ro"));
    }
};

TEST_F(BootpartBoard, BothPartitionsGetTheCodePaddedToWholeBlocks)
{
    const std::string code = boot_code(10000);
    tools(dir.at("tools.tar"), &code);
    dir.put("tmp/bootloader/stale", "from an earlier run");

    EXPECT_EQ(burn(), 0);
    const std::string written = code + std::string(2288, '\0');  // three 4096-byte blocks
    // The partition is a plain file here, and dd cuts it to what it writes: 12288 bytes remain of
    // the old 16384.
    EXPECT_EQ(boot(0), written);
    EXPECT_EQ(boot(1), written);
    EXPECT_EQ(guard(0), "1\n");
    EXPECT_EQ(guard(1), "1\n");
    // One extraction, then guard open, copy and guard closed for each of the two partitions.
    EXPECT_EQ(count_of(console, "]Command:"), 7u) << console;
    EXPECT_NE(console.find("[INFO][src/ksv_common/bootpart.cpp:ksv_burn_bootcode():"),
              std::string::npos);
    EXPECT_NE(console.find("]\r\n[Start Burn Bootpart area fw]\r\n\n"), std::string::npos);
    EXPECT_NE(console.find("]Command:dd if=" + staging + "/boot_emmc.bind.bin of=" + device +
                           "boot1 bs=4096 conv=sync,fsync\r\n"),
              std::string::npos)
        << console;
    EXPECT_FALSE(std::filesystem::exists(staging + "/stale"));    // staging starts empty
    EXPECT_EQ(read_file(staging + "/boot_emmc.bind.bin"), code);  // and is left in place

    // Again: the same data once more.
    EXPECT_EQ(burn(), 0);
    EXPECT_EQ(boot(0), written);
    EXPECT_EQ(boot(1), written);
}

TEST_F(BootpartBoard, PackageWithoutBootCodeTouchesNothing)
{
    tools(dir.at("tools.tar"), nullptr);
    // 1 stands apart from 0 for written and -1 for failed: the package simply brings no boot code.
    EXPECT_EQ(burn(), 1);
    EXPECT_EQ(count_of(console, "]Command:"), 1u) << console;
    EXPECT_NE(console.find("]untar boot_emmc.bind.bin fail\r\n\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("Start Burn"), std::string::npos);
    EXPECT_EQ(boot(0), OLD_BOOT);
    EXPECT_EQ(boot(1), OLD_BOOT);
    EXPECT_EQ(guard(0), "1\n");
    EXPECT_EQ(guard(1), "1\n");
}

// A boot code that cannot be extracted, or an archive that cannot be read, is no package
// without boot code: the step fails and the old boot code is not kept silently.
TEST_F(BootpartBoard, BootCodeThatCannotBeExtractedFailsTheStep)
{
    const std::string code = boot_code(5000);
    // Both failures happen in the first command, before a guard is opened.
    for (const char *what : {"staging cannot be made", "archive missing"}) {
        const bool missing = std::string(what) == "archive missing";
        if (missing) {
            std::snprintf(desc.tool_path.data(), desc.tool_path.size(), "%s",
                          dir.at("missing.tar").c_str());
        } else {
            tools(dir.at("tools.tar"), &code);
            // The parent is a regular file, so no directory can be created below it, whatever
            // rights the test runs with.
            staging = dir.put("tmp/not-a-directory", "") + "/bootloader";
        }
        EXPECT_EQ(burn(), -1) << what;
        EXPECT_EQ(count_of(console, "]Command:"), 1u) << console;
        EXPECT_NE(console.find("[FAIL][src/ksv_common/bootpart.cpp:ksv_burn_bootcode():"),
                  std::string::npos)
            << console;
        EXPECT_NE(console.find("]\033[1;31mboot_emmc.bind.bin of " +
                               std::string(desc.tool_path.data()) +
                               " could not be extracted\r\n\033[m\n"),
                  std::string::npos)
            << console;
        EXPECT_EQ(console.find("untar boot_emmc.bind.bin fail"), std::string::npos) << console;
        EXPECT_EQ(boot(0), OLD_BOOT);
        EXPECT_EQ(boot(1), OLD_BOOT);
        EXPECT_EQ(guard(0), "1\n");
        EXPECT_EQ(guard(1), "1\n");
    }
}

constexpr const char *SET_RO_FAIL = "]\033[1;31mset ro fail\r\n\033[m\n";
constexpr const char *WRITE_FAIL = "]\033[1;31mwrite bootpart fail\r\n\033[m\n";

TEST_F(BootpartBoard, NoGuardForBoot0LeavesBothPartitionsAlone)
{
    const std::string code = boot_code(5000);
    tools(dir.at("tools.tar"), &code);
    std::filesystem::remove_all(dir.at("sys/block/mmcblk0boot0"));

    EXPECT_EQ(burn(), -1);
    EXPECT_NE(console.find(SET_RO_FAIL), std::string::npos) << console;
    // The extraction and the attempt to open the guard; no copy is started behind a guard that did
    // not open.
    EXPECT_EQ(count_of(console, "]Command:"), 2u);
    EXPECT_EQ(boot(0), OLD_BOOT);
    EXPECT_EQ(boot(1), OLD_BOOT);
    EXPECT_EQ(guard(1), "1\n");
}

TEST_F(BootpartBoard, FailedCopyToBoot0LeavesItsGuardOpenAndBoot1Untouched)
{
    const std::string code = boot_code(5000);
    tools(dir.at("tools.tar"), &code);
    // dd cannot open a directory for writing.
    std::filesystem::remove(dir.at("dev/mmcblk0boot0"));
    // A directory in the partition's place makes dd fail after the guard has been opened.
    std::filesystem::create_directory(dir.at("dev/mmcblk0boot0"));

    EXPECT_EQ(burn(), -1);
    EXPECT_NE(console.find(WRITE_FAIL), std::string::npos) << console;
    // Extraction, guard and the failed copy. The step ends there, so the guard is not closed and
    // boot1 is never reached.
    EXPECT_EQ(count_of(console, "]Command:"), 3u);
    EXPECT_EQ(guard(0), "0\n");
    EXPECT_EQ(boot(1), OLD_BOOT);
    EXPECT_EQ(guard(1), "1\n");
}

TEST_F(BootpartBoard, NoGuardForBoot1AfterBoot0WasWritten)
{
    const std::string code = boot_code(4096);
    tools(dir.at("tools.tar"), &code);
    std::filesystem::remove_all(dir.at("sys/block/mmcblk0boot1"));

    EXPECT_EQ(burn(), -1);
    EXPECT_NE(console.find(SET_RO_FAIL), std::string::npos) << console;
    // Extraction, the three commands of boot0 and the failed guard of boot1: boot0 is finished and
    // guarded again before boot1 is tried.
    EXPECT_EQ(count_of(console, "]Command:"), 5u);
    EXPECT_EQ(boot(0), code);  // exactly one block: no padding
    EXPECT_EQ(guard(0), "1\n");
    EXPECT_EQ(boot(1), OLD_BOOT);
}

// Outside paths reach the shell as one word each.
TEST_F(BootpartBoard, ArchivePathWithBlanksAndQuotes)
{
    const std::string code = boot_code(100);
    std::filesystem::create_directories(dir.at("my pkg"));
    // Unquoted, the blank would split this path, the semicolon would end the command and the quote
    // would open a string.
    tools(dir.at("my pkg/it's; tools.tar"), &code);
    EXPECT_EQ(burn(), 0) << console;
    // 100 bytes of code and 3996 of padding make one block of 4096.
    EXPECT_EQ(boot(0), code + std::string(3996, '\0'));
}

// With a null pblock_name the step still extracts the archive, then fails before it opens a guard.
TEST(BootpartUnset, NoDeviceNamedWritesNothing)
{
    scratch_dir dir;
    dir.put("sys/block/mmcblk0boot0/force_ro", "1\n");
    dir.put("pkg/boot_emmc.bind.bin", "code");
    ASSERT_EQ(std::system(format_text("tar -cf %s/t.tar -C %s/pkg boot_emmc.bind.bin",
                                      dir.path.c_str(), dir.path.c_str())
                              .c_str()),
              0);
    ksvimgdesc desc{};
    std::snprintf(desc.tool_path.data(), desc.tool_path.size(), "%s", dir.at("t.tar").c_str());
    pblock_name = nullptr;
    const std::string staging = dir.at("stage");
    const std::string sys_block = dir.at("sys/block");
    // Starts as success, so the expected -1 has to come from the call.
    int result = 0;
    const std::string console = console_of([&] {
        result = ksv_burn_bootcode(&desc, {staging.c_str(), sys_block.c_str()});
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(read_file(dir.at("sys/block/mmcblk0boot0/force_ro")), "1\n");
    EXPECT_EQ(count_of(console, "]Command:"), 1u) << console;
}

}  // namespace
