// The range operation against the eMMC model (run with the model in LD_PRELOAD).
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/mmc/ioctl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ksv_common/wp.h"
#include "scratch_dir.h"

namespace {

// 64 MiB is 131072 sectors of 512 bytes. The ranges the table expects to succeed end at sector
// 49152 at the latest, so they fit the device.
constexpr std::uint64_t DEVICE_BYTES = 64ULL * 1024 * 1024;

// The defaults describe a card the operation accepts. In the table's rows a write protect group
// spans wp_grp_size * erase_grp_size * 1024 sectors: 16 * 1 gives 16384, so the usual range of
// 16384 sectors is one group, and 8 * 2 gives the same group by another split.
struct ext_csd_fields {
    std::uint8_t rev = 8;
    std::uint8_t erase_group_def = 1;
    std::uint8_t wp_grp_size = 16;
    std::uint8_t erase_grp_size = 1;
    std::uint8_t user_wp = 0;
};

// A modelled eMMC: a regular file as the device, its EXT_CSD and the command journal.
struct model {
    // Declared first because the three paths are built from it, and members are initialised in the
    // order of their declaration.
    scratch_dir dir;
    std::string device = dir / "mmcblk0";
    std::string ext_csd = dir / "ext_csd";
    std::string journal = dir / "journal";

    // Both files are written before the environment names them to the model. The environment
    // belongs to the process, so two of these objects must not live at once. A fail rule is a
    // command number with an optional count: 28:3 fails the third CMD28, 8 fails a CMD8, and a
    // comma joins rules.
    model(const ext_csd_fields &c, const char *fail_rule)
    {
        write_file(device, "");
        std::filesystem::resize_file(device, DEVICE_BYTES);
        std::string bytes(EXT_CSD_SIZE, '\0');
        bytes[EXT_CSD_REV] = static_cast<char>(c.rev);
        bytes[EXT_CSD_ERASE_GROUP_DEF] = static_cast<char>(c.erase_group_def);
        bytes[EXT_CSD_HC_WP_GRP_SIZE] = static_cast<char>(c.wp_grp_size);
        bytes[EXT_CSD_HC_ERASE_GRP_SIZE] = static_cast<char>(c.erase_grp_size);
        bytes[EXT_CSD_USER_WP] = static_cast<char>(c.user_wp);
        bytes[100] = 0x5C;  // a byte the operation has no business with
        write_file(ext_csd, bytes);
        ::setenv("EMMC_MODEL_DEVICE", device.c_str(), 1);
        ::setenv("EMMC_MODEL_EXT_CSD", ext_csd.c_str(), 1);
        ::setenv("EMMC_MODEL_JOURNAL", journal.c_str(), 1);
        ::setenv("EMMC_MODEL_FAIL", fail_rule, 1);
    }
    // A copy's destructor would unset the environment the first object still depends on.
    model(const model &) = delete;
    model &operator=(const model &) = delete;
    ~model()
    {
        for (const char *name :
             {"EMMC_MODEL_DEVICE", "EMMC_MODEL_EXT_CSD", "EMMC_MODEL_JOURNAL", "EMMC_MODEL_FAIL"})
            ::unsetenv(name);
    }

    std::vector<std::string> commands() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(journal));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Reads the file again on each call, so it sees what the model has stored since; at() throws
    // if the file is shorter than the index.
    std::uint8_t ext_csd_byte(std::size_t index) const
    {
        return static_cast<std::uint8_t>(read_file(ext_csd).at(index));
    }
};

// Journal lines of the commands the operation sends.
std::string fetch(const char *result = "ok")
{
    return std::string("opcode=8 arg=0x00000000 write_flag=0 is_acmd=0 flags=0xb5 blksz=512 "
                       "blocks=1 data=yes result=") +
           result;
}

// The argument packs access mode 3, byte index 0xab (the 171 printed later in the line), the value
// and command set 1. Value 0xE2 therefore gives arg=0x03abe201.
std::string switch_user_wp(std::uint8_t value, const char *result = "ok")
{
    char line[200];
    std::snprintf(line, sizeof line,
                  "opcode=6 arg=0x03ab%02x01 write_flag=1 is_acmd=0 flags=0x49d blksz=0 blocks=0 "
                  "data=no index=171 value=0x%02x result=%s",
                  value, value, result);
    return line;
}

// CMD28 protects and CMD29 clears the group that starts at the given sector; the argument is a
// sector number, not a byte offset.
std::string group(bool set, std::uint32_t sector, const char *result = "ok")
{
    char line[200];
    std::snprintf(line, sizeof line,
                  "opcode=%d arg=0x%08x write_flag=1 is_acmd=0 flags=0x49d blksz=0 blocks=0 "
                  "data=no result=%s",
                  set ? 28 : 29, sector, result);
    return line;
}

// One command per group: first 0, step 1024 and n 16 end at sector 15360, whose group covers the
// range up to sector 16383.
std::vector<std::string> groups(bool set, std::uint32_t first, std::uint32_t step, int n)
{
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i)
        lines.push_back(group(set, first + i * step));
    return lines;
}

// Lets a table row join single commands and runs of groups into one expected journal. The left
// side is taken by value, so it can be extended and returned without touching the caller's list.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// These strings must stay above the table: objects of one source file are initialised in order,
// and the rows copy them.
const std::string REFUSED_GROUP = "addr/size must be multiples of write protect group\n";
const std::string REFUSED_DEVICE = "Operation not supported for this device\n";

// One call of the operation with the card it meets, the failures injected and everything it must
// leave behind. A set of 1 protects and 0 clears; first and count are in sectors.
struct range_case {
    const char *title;
    ext_csd_fields ext_csd;
    const char *fail_rule;
    int set;
    std::uint32_t first;
    std::uint32_t count;
    int result;
    std::vector<std::string> journal;
    std::string console;       // standard error, DEVICE for the device path
    // Differs from the starting value where a failure leaves the mask in place, as when a CMD28
    // fails midway.
    std::uint8_t user_wp_after;
};

// Protecting first clears bits 0, 2, 3 and 4 of USER_WP if one of them is set, and writes the old
// value back last: 0xFF goes to 0xE2 and returns to 0xFF, 0x05 goes to 0x00, while 0x40 needs no
// first write but still gets the last one. Clearing leaves USER_WP alone unless a CMD29 fails
// after others succeeded; the groups already cleared are then protected again. With 1024-sector
// groups and a failing third CMD29, those are sectors 0 to 2047.
const std::vector<range_case> range_cases = {
    {"wp_group_16_one_command", {}, "", 1, 0, 16384, 0,
     {fetch(), group(true, 0), switch_user_wp(0)}, "", 0},
    {"wp_group_1_sixteen_commands", {.wp_grp_size = 1}, "", 1, 0, 16384, 0,
     std::vector{fetch()} + groups(true, 0, 1024, 16) + std::vector{switch_user_wp(0)}, "", 0},
    {"clearing_sends_cmd29_and_leaves_user_wp", {.wp_grp_size = 1, .user_wp = 0x05}, "", 0, 0,
     16384, 0, std::vector{fetch()} + groups(false, 0, 1024, 16), "", 0x05},
    {"group_larger_than_the_range", {.wp_grp_size = 32}, "", 1, 0, 16384, -1, {fetch()},
     REFUSED_GROUP, 0},
    {"first_sector_off_the_group", {}, "", 0, 1024, 16384, -1, {fetch()}, REFUSED_GROUP, 0},
    // Found by fuzzing: the group commands wrapped to sector 0 and cleared the card's start.
    {"range_past_the_last_sector_refused", {}, "", 0, 0x54000000, 0xFF000000, -1, {fetch()},
     "addr/size reach past the last sector\n", 0},
    {"range_from_a_later_group", {.wp_grp_size = 8, .erase_grp_size = 2}, "", 1, 16384, 32768, 0,
     {fetch(), group(true, 16384), group(true, 32768), switch_user_wp(0)}, "", 0},
    {"ext_csd_rev_4_refused", {.rev = 4, .user_wp = 0x05}, "", 1, 0, 16384, -1, {fetch()},
     REFUSED_DEVICE, 0x05},
    {"erase_group_def_0_refused", {.erase_group_def = 0}, "", 1, 0, 16384, -1, {fetch()},
     REFUSED_DEVICE, 0},
    {"count_0_writes_user_wp_back", {.user_wp = 0x05}, "", 1, 0, 0, 0,
     {fetch(), switch_user_wp(0x00), switch_user_wp(0x05)}, "", 0x05},
    {"group_size_0_takes_only_0", {.wp_grp_size = 0}, "", 1, 0, 0, 0,
     {fetch(), switch_user_wp(0)}, "", 0},
    {"group_size_0_refuses_a_range", {.wp_grp_size = 0}, "", 1, 0, 16384, -1, {fetch()},
     REFUSED_GROUP, 0},
    {"user_wp_0x05_masked_then_restored", {.user_wp = 0x05}, "", 1, 0, 16384, 0,
     {fetch(), switch_user_wp(0x00), group(true, 0), switch_user_wp(0x05)}, "", 0x05},
    {"user_wp_0x40_needs_no_mask", {.user_wp = 0x40}, "", 1, 0, 16384, 0,
     {fetch(), group(true, 0), switch_user_wp(0x40)}, "", 0x40},
    {"user_wp_0xff_keeps_bits_1_5_6_7", {.user_wp = 0xFF}, "", 1, 0, 16384, 0,
     {fetch(), switch_user_wp(0xE2), group(true, 0), switch_user_wp(0xFF)}, "", 0xFF},
    {"failing_cmd28_midway_stops", {.wp_grp_size = 1, .user_wp = 0x05}, "28:3", 1, 0, 16384, -1,
     {fetch(), switch_user_wp(0x00), group(true, 0), group(true, 1024),
      group(true, 2048, "EIO")},
     "ioctl: Input/output error\n", 0x00},
    {"failing_cmd29_stops", {.wp_grp_size = 1}, "29:1", 0, 0, 16384, -1,
     {fetch(), group(false, 0, "EIO")}, "ioctl: Input/output error\n", 0},
    {"failing_cmd29_midway_protects_the_cleared_groups_again", {.wp_grp_size = 1, .user_wp = 0x05},
     "29:3", 0, 0, 16384, -1,
     {fetch(), group(false, 0), group(false, 1024), group(false, 2048, "EIO"),
      switch_user_wp(0x00), group(true, 0), group(true, 1024), switch_user_wp(0x05)},
     "ioctl: Input/output error\n", 0x05},
    {"failing_protection_again_is_reported", {.wp_grp_size = 1, .user_wp = 0x40}, "29:3,28:2", 0,
     0, 16384, -1,
     {fetch(), group(false, 0), group(false, 1024), group(false, 2048, "EIO"), group(true, 0),
      group(true, 1024, "EIO")},
     "ioctl: Input/output error\nioctl: Input/output error\n"
     "could not protect sectors 0 to 2047 again\n",
     0x40},
    {"failing_fetch", {}, "8", 1, 0, 16384, -1, {fetch("EIO")},
     "ioctl: Input/output error\nCould not read EXT_CSD from DEVICE\n", 0},
    {"failing_mask_sends_no_group_command", {.user_wp = 0x05}, "6:1", 1, 0, 16384, -1,
     {fetch(), switch_user_wp(0x00, "EIO")}, "ioctl: Input/output error\n", 0x05},
    {"failing_write_back_fails_after_the_groups", {.user_wp = 0x05}, "6:2", 1, 0, 16384, -1,
     {fetch(), switch_user_wp(0x00), group(true, 0), switch_user_wp(0x05, "EIO")},
     "ioctl: Input/output error\n", 0x00},
};

// GoogleTest finds this through the argument's namespace and shows the title in place of a dump of
// the row's bytes.
void PrintTo(const range_case &c, std::ostream *out) { *out << c.title; }

// Looks for a symbol the preloaded model exports. Without the model the commands would reach a
// plain file and the failures would say little about the cause.
bool model_loaded() { return dlsym(RTLD_DEFAULT, "emmc_model_present") != nullptr; }

class EmmcUserWpRange : public testing::TestWithParam<range_case> {};

// Compares the exact journal, so an extra, missing or reordered command fails the case even if the
// final state is right.
TEST_P(EmmcUserWpRange, CommandsAsTheJournalShows)
{
    ASSERT_TRUE(model_loaded()) << "run with the eMMC model in LD_PRELOAD";
    const range_case &c = GetParam();
    // Has to exist before the call, since it creates the device and sets the model's environment.
    const model card(c.ext_csd, c.fail_rule);

    testing::internal::CaptureStderr();
    const int result = emmc_user_wp_range(card.device.c_str(), c.set, c.first, c.count);
    std::string console = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(card.commands(), c.journal);
    // The scratch path is known only at run time, so the table writes DEVICE and its six
    // characters are replaced here.
    std::string expected = c.console;
    if (const auto at = expected.find("DEVICE"); at != std::string::npos)
        expected.replace(at, 6, card.device);
    EXPECT_EQ(console, expected);
    EXPECT_EQ(card.ext_csd_byte(EXT_CSD_USER_WP), c.user_wp_after);
    EXPECT_EQ(card.ext_csd_byte(100), 0x5C);
    // The operation always closes the device.
    EXPECT_EQ(std::filesystem::file_size(card.device), DEVICE_BYTES);
}

// The titles become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EmmcUserWpRange, testing::ValuesIn(range_cases),
                         [](const auto &info) { return std::string(info.param.title); });

// Checks the model through the single command helpers, since the table above is worth no more than
// the model's answers.
TEST(EmmcModel, FetchReturnsTheStoredExtCsd)
{
    ASSERT_TRUE(model_loaded());
    const model card({.rev = 7, .wp_grp_size = 3, .user_wp = 0x11}, "");
    const int fd = ::open(card.device.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::array<std::uint8_t, EXT_CSD_SIZE> ext_csd{};
    // The filler differs from the stored bytes, so a fetch that reports success without filling
    // the buffer is noticed.
    ext_csd.fill(0xEE);
    EXPECT_EQ(emmc_fetch_ext_csd(fd, ext_csd), 0);
    EXPECT_EQ(std::string(ext_csd.begin(), ext_csd.end()), read_file(card.ext_csd));
    EXPECT_EQ(emmc_switch_byte(fd, 33, 0x7A), 0);
    EXPECT_EQ(card.ext_csd_byte(33), 0x7A);
    // The properties segment is read-only on a card.
    testing::internal::CaptureStderr();
    EXPECT_NE(emmc_switch_byte(fd, EXT_CSD_REV, 9), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ioctl: Input/output error\n");
    EXPECT_EQ(card.ext_csd_byte(EXT_CSD_REV), 7);
    // A group beyond the end of the device.
    testing::internal::CaptureStderr();
    // 64 MiB / 512 is 131072, the first sector past the end, as sectors count from 0.
    EXPECT_NE(emmc_group_wp(fd, DEVICE_BYTES / 512, 1), 0);
    testing::internal::GetCapturedStderr();
    ::close(fd);
}

TEST(EmmcModel, OtherDescriptorsAndRequestsPassThrough)
{
    ASSERT_TRUE(model_loaded());
    const model card({}, "");
    // MMC_IOC_CMD on another file gets the system's own answer (the kernel's ENOTTY,
    // qemu-user's ENOSYS), which the raw system call shows past the model.
    const std::string other = card.dir / "other";
    write_file(other, std::string(4096, '\0'));
    const int fd = ::open(other.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    mmc_ioc_cmd raw{};
    // The raw system call goes around the ioctl function that the preloaded library replaces.
    ASSERT_EQ(::syscall(SYS_ioctl, fd, MMC_IOC_CMD, &raw), -1);
    // Kept as text at once, because later calls may change errno.
    const std::string system_error = std::strerror(errno);
    std::array<std::uint8_t, EXT_CSD_SIZE> ext_csd{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(emmc_fetch_ext_csd(fd, ext_csd), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ioctl: " + system_error + "\n");
    ::close(fd);
    // Any other request is the kernel's.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_EQ(::write(pipe_fds[1], "12345", 5), 5);
    int pending = 0;
    EXPECT_EQ(::ioctl(pipe_fds[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 5);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // Neither the command on the other file nor the pipe request may leave a line in the journal.
    EXPECT_TRUE(card.commands().empty());
}

}  // namespace
