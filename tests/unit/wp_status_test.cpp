/*
 * Builds copies of the eMMC sysfs attributes under a scratch root and checks what
 * get_bootcode_wp_status returns, stores and prints for them. The table covers the choice among
 * candidate paths and the way the two texts decide the status. Further tests refuse the request
 * itself, the opening of the setting attribute or the reading of the unit attribute, and each
 * expects -1 with the caller's variable unchanged. The last test checks that emmc_user_wp_range
 * fails on a missing path and on a plain file, leaving that file as it was.
 */
#include <fcntl.h>
#include <linux/mmc/ioctl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "ksv_common/wp.h"
#include "scratch_dir.h"

namespace {

// What the system says to MMC_IOC_CMD on `path`: ENOTTY from the kernel on a plain file,
// ENOSYS from qemu-user, which does not carry this request.
std::string mmc_ioctl_error(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    mmc_ioc_cmd cmd{};
    const int ret = ::ioctl(fd, MMC_IOC_CMD, &cmd);
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    return ret == -1 ? std::strerror(err) : "no error";
}

// Candidates in order of preference: the first that exists is used. The unit and the setting are
// looked up separately, so they may come from different slots, as third_unit_first_setting shows.
constexpr const char *UNIT_PATHS[] = {
    "/sys/devices/platform/soc@0/98000000.kbus/98012000.emmc/protect_region_unit",
    "/sys/devices/platform/98012000.emmc/protect_region_unit",
    "/sys/devices/platform/soc@0/98000000.kbus/9814c000.emmc/protect_region_unit",
};
constexpr const char *SETTING_PATHS[] = {
    "/sys/devices/platform/soc@0/98000000.kbus/98012000.emmc/protect_region_setting",
    "/sys/devices/platform/98012000.emmc/protect_region_setting",
    "/sys/devices/platform/soc@0/98000000.kbus/9814c000.emmc/protect_region_setting",
};
constexpr int NONE = -1;
// Neither 0 nor 1, the two statuses the query can store in these cases, so it proves that a failed
// query did not write its result.
constexpr int UNTOUCHED = 0x77;

// Which attributes exist, what they hold, and the expected return value and stored status.
struct status_case {
    const char *title;
    int unit_slot;  // which candidate exists, or NONE
    const char *unit_text;
    int setting_slot;
    const char *setting_text;
    int result;
    int bootcode_wp;
};

// The status is 1 when the setting starts with 0x1, whatever the unit, or when it starts with 0x3
// and the unit starts with 0x2000. These are prefix tests: 0x10 counts as 0x1 and 0x20000 as
// 0x2000, while 0x20 is too short and 0X3 has the wrong case. Empty attributes give 0 with a
// successful return; a missing one gives -1.
constexpr status_case status_cases[] = {
    {"unit_0x2000_setting_0x3", 0, "0x2000\n", 0, "0x3\n", 0, 1},
    {"unit_0x1000_setting_0x3", 0, "0x1000", 0, "0x3", 0, 0},
    {"any_unit_setting_0x1", 0, "0x400\n", 0, "0x1\n", 0, 1},
    {"setting_0x10_is_a_prefix_match", 0, "0x1000\n", 0, "0x10\n", 0, 1},
    {"setting_0x0", 0, "0x2000\n", 0, "0x0\n", 0, 0},
    {"unit_0x20_is_too_short", 0, "0x20\n", 0, "0x3\n", 0, 0},
    {"unit_0x20000_starts_with_0x2000", 0, "0x20000\n", 0, "0x3\n", 0, 1},
    {"prefix_test_is_case_sensitive", 0, "0x2000\n", 0, "0X3\n", 0, 0},
    {"empty_attributes", 0, "", 0, "", 0, 0},
    {"only_second_candidates", 1, "0x2000\n", 1, "0x3\n", 0, 1},
    {"third_unit_first_setting", 2, "0x2000\n", 0, "0x1\n", 0, 1},
    {"no_unit_attribute", NONE, "", 0, "0x1\n", -1, UNTOUCHED},
    {"no_setting_attribute", 1, "0x2000\n", NONE, "", -1, UNTOUCHED},
    {"no_attribute_at_all", NONE, "", NONE, "", -1, UNTOUCHED},
};

// The console lines of one query.
std::string expected_console(const status_case &c, const std::string &root)
{
    std::string out;
    // Both lookups are reported before either absence is, so no_unit_attribute prints the
    // setting's path first and then that the unit node was not found.
    if (c.unit_slot != NONE)
        out += "emmc_unit_file_node: " + root + UNIT_PATHS[c.unit_slot] + "\n";
    if (c.setting_slot != NONE)
        out += "emmc_setting_file_node: " + root + SETTING_PATHS[c.setting_slot] + "\n";
    if (c.unit_slot == NONE)
        return out + "emmc unit file node not found\n";
    if (c.setting_slot == NONE)
        return out + "emmc setting file node not found\n";
    // The attribute text is printed with its own newline, so "0x2000\n" leaves a blank line before
    // QUERY_WP, while a text without one does not.
    out += std::string("protect_unit_size: ") + c.unit_text + "\nQUERY_WP\n";
    out += std::string("protect_group: ") + c.setting_text + "\n";
    return out + "bootcode_wp: 0x" + std::to_string(c.bootcode_wp) + "\n";
}

// Lets GoogleTest show the title when a case fails, instead of the raw bytes of the structure.
void PrintTo(const status_case &c, std::ostream *out) { *out << c.title; }

class BootcodeWpStatus : public testing::TestWithParam<status_case> {};

TEST_P(BootcodeWpStatus, ReadsTheFirstExistingAttributes)
{
    const status_case &c = GetParam();
    const scratch_dir dir;
    const std::string root = dir / "root";
    if (c.unit_slot != NONE)
        write_file(root + UNIT_PATHS[c.unit_slot], c.unit_text);
    if (c.setting_slot != NONE)
        write_file(root + SETTING_PATHS[c.setting_slot], c.setting_text);
    // Later candidates that also exist are not taken.
    if (c.unit_slot == 0 && c.setting_slot == 0) {
        // These texts would give status 1, so in the cases that expect 0 a query that took the
        // second candidates would get the wrong status as well as print the wrong paths.
        write_file(root + UNIT_PATHS[1], "0x2000\n");
        write_file(root + SETTING_PATHS[1], "0x1\n");
    }

    int bootcode_wp = UNTOUCHED;
    testing::internal::CaptureStdout();
    const int result = get_bootcode_wp_status(root, WP_QUERY_REQUEST, &bootcode_wp);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(bootcode_wp, c.bootcode_wp);
    EXPECT_EQ(console, expected_console(c, root));
    // The setting attribute is only read.
    if (c.setting_slot != NONE) {
        EXPECT_EQ(read_file(root + SETTING_PATHS[c.setting_slot]), c.setting_text);
    }
}

// The titles become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BootcodeWpStatus, testing::ValuesIn(status_cases),
                         [](const auto &info) { return std::string(info.param.title); });

// Both attributes are present and would give status 1, so each refusal is due to the arguments.
// The empty console shows that they are checked before any path is looked up and reported.
TEST(BootcodeWpStatusRequest, OnlyRequest3WithAResultLocation)
{
    const scratch_dir dir;
    const std::string root = dir / "root";
    write_file(root + UNIT_PATHS[0], "0x2000\n");
    write_file(root + SETTING_PATHS[0], "0x3\n");
    for (const int request : {2, 0, 4, -3}) {
        int bootcode_wp = UNTOUCHED;
        testing::internal::CaptureStdout();
        EXPECT_EQ(get_bootcode_wp_status(root, request, &bootcode_wp), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << request;
        EXPECT_EQ(bootcode_wp, UNTOUCHED);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_bootcode_wp_status(root, WP_QUERY_REQUEST, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The query with the setting node a link to `target`, or a directory when `target` is empty.
// The console, after checking that the query failed before reading either attribute.
std::string query_with_unwritable_setting(const scratch_dir &dir, const std::string &target)
{
    const std::string root = dir / "root";
    // A usable unit attribute, so the failure can only come from the setting.
    write_file(root + UNIT_PATHS[0], "0x2000\n");
    const std::string setting = root + SETTING_PATHS[0];
    // Neither create_directory nor create_symlink makes missing parents.
    std::filesystem::create_directories(std::filesystem::path(setting).parent_path());
    if (target.empty())
        std::filesystem::create_directory(setting);
    else
        std::filesystem::create_symlink(target, setting);

    int bootcode_wp = UNTOUCHED;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_bootcode_wp_status(root, WP_QUERY_REQUEST, &bootcode_wp), -1);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(bootcode_wp, UNTOUCHED);
    // A successful query prints QUERY_WP between the two attribute texts, so its absence shows
    // that the query stopped earlier.
    EXPECT_EQ(console.find("QUERY_WP"), std::string::npos) << console;
    return console;
}

TEST(BootcodeWpStatusRequest, SettingThatCannotBeOpenedForWritingFails)
{
    // A directory refuses O_RDWR on any host, to root as well.
    const scratch_dir dir;
    const std::string console = query_with_unwritable_setting(dir, "");
    // The / binds tighter than the +, so the directory and "root" are joined into a path before
    // the text around them is added.
    EXPECT_NE(console.find("Can't open [" + dir / "root" + SETTING_PATHS[0] + "] [Is a directory]\n"),
              std::string::npos)
        << console;
}

TEST(BootcodeWpStatusRequest, ReadOnlySysfsAttributeFails)
{
    // A sysfs attribute without write permission refuses O_RDWR, even to root; a /sys mounted
    // read-only (a container) refuses it too, with its own reason.
    const char *read_only = "/sys/devices/system/cpu/online";
    // Tries the same open mode first to learn how this host refuses it. If the file opens or does
    // not exist, the test has nothing to check and is skipped.
    const int probe = ::open(read_only, O_RDWR | O_CLOEXEC);
    // Kept for the expected message below, because later calls may overwrite errno.
    const int probe_error = errno;
    if (probe >= 0) {
        ::close(probe);
        GTEST_SKIP() << read_only << " opens for writing on this host";
    }
    if (probe_error == ENOENT)
        GTEST_SKIP() << "this host has no " << read_only;
    const scratch_dir dir;
    const std::string console = query_with_unwritable_setting(dir, read_only);
    // The reason is taken from the probe rather than fixed, since it differs between a file
    // without write permission and a read-only mount.
    EXPECT_NE(console.find("Can't open [" + dir / "root" + SETTING_PATHS[0] + "] [" +
                           std::strerror(probe_error) + "]\n"),
              std::string::npos)
        << console;
}

TEST(BootcodeWpStatusRequest, UnreadableUnitAttributeFails)
{
    // A directory opens read-only but cannot be read.
    const scratch_dir dir;
    const std::string root = dir / "root";
    std::filesystem::create_directories(root + UNIT_PATHS[0]);
    // The setting is an ordinary file that can be opened for writing, so the query gets as far as
    // reading the unit.
    write_file(root + SETTING_PATHS[0], "0x1\n");

    int bootcode_wp = UNTOUCHED;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_bootcode_wp_status(root, WP_QUERY_REQUEST, &bootcode_wp), -1);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(bootcode_wp, UNTOUCHED);
    // The message names the path and the system's reason, which tells this failure apart from the
    // "Can't open" one.
    EXPECT_NE(console.find("read from " + root + UNIT_PATHS[0] + " fail [Is a directory]\n"),
              std::string::npos)
        << console;
}

// Without an eMMC behind it the range operation fails before any command that changes the card.
TEST(EmmcUserWpRange, FailsWithoutAnEmmc)
{
    const scratch_dir dir;
    const std::string missing = dir / "missing";
    testing::internal::CaptureStderr();
    // The path does not exist, so the operation ends at open and prints that single line.
    EXPECT_EQ(emmc_user_wp_range(missing.c_str(), 1, 0, 16384), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open: No such file or directory\n");

    const std::string plain = dir / "plain";
    write_file(plain, std::string(4096, '\0'));
    testing::internal::CaptureStderr();
    EXPECT_EQ(emmc_user_wp_range(plain.c_str(), 0, 0, 16384), -1);
    // The first line depends on who answers the request, the kernel or an emulator, so the reason
    // is obtained by sending the same request to the same file. The second shows that the
    // operation stopped at reading EXT_CSD.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ioctl: " + mmc_ioctl_error(plain) + "\nCould not read EXT_CSD from " + plain + "\n");
    // The zeros written above must all still be there, so the failed operation changed nothing in
    // the file.
    EXPECT_EQ(read_file(plain), std::string(4096, '\0'));
}

}  // namespace
