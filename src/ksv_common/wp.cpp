/*
 * Reports whether the boot code region is protected, and sets or clears write protection on ranges
 * of the user area. The report comes from two sysfs attributes alone. The range path opens the
 * device, reads EXT_CSD, checks support, alignment and bounds, and only then sends one command per
 * protect group. Those commands go through a single ioctl helper, and what they change is state in
 * the card itself, so the order of the steps matters.
 */
#include "ksv_common/wp.h"

#include <fcntl.h>
#include <linux/mmc/ioctl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "ksv_common/unique_fd.h"

namespace {

// The order is the preference, as the first path that exists wins. The unit and setting lists are
// searched independently of each other.
constexpr std::array<const char *, 3> WP_UNIT_PATHS = {
    "/sys/devices/platform/soc@0/98000000.kbus/98012000.emmc/protect_region_unit",
    "/sys/devices/platform/98012000.emmc/protect_region_unit",
    "/sys/devices/platform/soc@0/98000000.kbus/9814c000.emmc/protect_region_unit",
};
constexpr std::array<const char *, 3> WP_SETTING_PATHS = {
    "/sys/devices/platform/soc@0/98000000.kbus/98012000.emmc/protect_region_setting",
    "/sys/devices/platform/98012000.emmc/protect_region_setting",
    "/sys/devices/platform/soc@0/98000000.kbus/9814c000.emmc/protect_region_setting",
};
constexpr std::size_t WP_ATTRIBUTE_MAX = 32;

// MMC opcodes and the MMC core's response and command-type flags.
constexpr std::uint32_t MMC_SWITCH = 6;
constexpr std::uint32_t MMC_SEND_EXT_CSD = 8;
constexpr std::uint32_t MMC_SET_WRITE_PROT = 28;
constexpr std::uint32_t MMC_CLR_WRITE_PROT = 29;
constexpr unsigned MMC_FLAGS_R1_ADTC = 0xB5;
// R1B is a response with a busy phase, which the switch and protect commands need because the card
// goes on working after it answers.
constexpr unsigned MMC_FLAGS_R1B_AC = 0x49D;
// This access mode replaces the whole byte, rather than setting or clearing single bits in it.
constexpr std::uint32_t MMC_SWITCH_WRITE_BYTE = 3;
constexpr std::uint32_t MMC_CMD_SET_NORMAL = 1;

// Keeps bits 1, 5, 6 and 7: no power-on or permanent protection, so CMD28 is temporary.
constexpr std::uint8_t USER_WP_TEMPORARY_MASK = 0xE2;
// High-capacity erase groups are counted in units of 512 KiB, which is 1024 sectors of 512 bytes.
constexpr std::uint32_t WP_GROUP_UNIT = 1024;

// The candidates begin with a slash, so an empty `root` gives the real sysfs path and "/x" gives
// "/x/sys/devices/...".
std::optional<std::string> first_existing(std::string_view root,
                                          const std::array<const char *, 3> &candidates)
{
    for (const char *candidate : candidates) {
        std::string path = std::string(root) + candidate;
        if (::access(path.c_str(), F_OK) == 0)
            return path;
    }
    return std::nullopt;
}

// The attribute's text, at most 32 bytes of one read.
std::optional<std::string> read_attribute(int fd, const std::string &path)
{
    std::array<char, WP_ATTRIBUTE_MAX> text{};
    const ssize_t count = ::read(fd, text.data(), text.size());
    if (count < 0) {
        std::printf("read from %s fail [%s]\n", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    // The view is bounded by `count` because a read that fills all 32 bytes leaves no terminator.
    const std::string_view read(text.data(), static_cast<std::size_t>(count));
    return std::string(read.substr(0, read.find('\0')));  // a text ends at a NUL
}

int send_mmc_command(int fd, mmc_ioc_cmd &cmd)
{
    const int ret = ::ioctl(fd, MMC_IOC_CMD, &cmd);
    if (ret != 0)
        std::perror("ioctl");
    return ret;
}

// A card reporting a group size of 0 would cause a division by zero here. Accepting only the value
// 0 then also keeps send_group_commands from looping with a step of 0.
bool is_multiple(std::uint32_t value, std::uint32_t group)
{
    return group == 0 ? value == 0 : value % group == 0;
}

// CMD28 (`set`) or CMD29 for each group of the range until one fails: the sectors done.
std::uint32_t send_group_commands(int fd, std::uint32_t first, std::uint32_t count,
                                  std::uint32_t group, int set)
{
    std::uint64_t off = 0;
    for (; off < count; off += group) {
        // The addition cannot wrap, since emmc_user_wp_range has already checked that the range
        // ends within 32-bit sector numbers.
        if (emmc_group_wp(fd, first + static_cast<std::uint32_t>(off), set) != 0)
            break;
    }
    // With groups of 8192 sectors and a failure on the third, the result is 16384, which callers
    // compare with `count` to detect the failure.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(off, count));
}

// Temporary write protection over the range, with USER_WP masked for CMD28 and written back.
int protect_groups(int fd, std::uint8_t user_wp, std::uint32_t first, std::uint32_t count,
                   std::uint32_t group)
{
    // For example, 0x45 becomes 0x40, and 0x05 becomes 0.
    const std::uint8_t temporary = user_wp & USER_WP_TEMPORARY_MASK;
    // The mask has to be in place before the first CMD28, because the card takes the kind of
    // protection from USER_WP when that command arrives. The write is skipped if no bit would
    // change.
    if (temporary != user_wp && emmc_switch_byte(fd, EXT_CSD_USER_WP, temporary) != 0)
        return -1;
    if (send_group_commands(fd, first, count, group, 1) != count)
        return -1;
    return emmc_switch_byte(fd, EXT_CSD_USER_WP, user_wp) != 0 ? -1 : 0;
}

}  // namespace

int get_bootcode_wp_status(int request, int *bootcode_wp)
{
    return get_bootcode_wp_status("", request, bootcode_wp);
}

int get_bootcode_wp_status(std::string_view sysfs_root, int request, int *bootcode_wp)
{
    if (request != WP_QUERY_REQUEST || bootcode_wp == nullptr)
        return -1;

    const auto unit_path = first_existing(sysfs_root, WP_UNIT_PATHS);
    // Both lookups are made and printed before a missing node ends the call, so the output shows
    // which of the two was found.
    if (unit_path)
        std::printf("emmc_unit_file_node: %s\n", unit_path->c_str());
    const auto setting_path = first_existing(sysfs_root, WP_SETTING_PATHS);
    if (setting_path)
        std::printf("emmc_setting_file_node: %s\n", setting_path->c_str());
    if (!unit_path) {
        std::printf("emmc unit file node not found\n");
        return -1;
    }
    if (!setting_path) {
        std::printf("emmc setting file node not found\n");
        return -1;
    }

    const unique_fd unit_fd(::open(unit_path->c_str(), O_RDONLY));
    if (!unit_fd) {
        std::printf("Can't open [%s] [%s]\n", unit_path->c_str(), std::strerror(errno));
        return -1;
    }
    // Opened for writing as the driver expects, though only read here.
    const unique_fd setting_fd(::open(setting_path->c_str(), O_RDWR | O_SYNC));
    if (!setting_fd) {
        std::printf("Can't open [%s] [%s]\n", setting_path->c_str(), std::strerror(errno));
        return -1;
    }

    const auto unit = read_attribute(unit_fd.get(), *unit_path);
    if (!unit)
        return -1;
    std::printf("protect_unit_size: %s\n", unit->c_str());
    std::printf("QUERY_WP\n");
    const auto setting = read_attribute(setting_fd.get(), *setting_path);
    if (!setting)
        return -1;
    std::printf("protect_group: %s\n", setting->c_str());

    // Unit 0x2000 with setting 0x3 counts as protected, unit 0x1000 with 0x3 does not, and setting
    // 0x1 does with any unit. Comparing prefixes lets the newline after a sysfs value go
    // unnoticed.
    const bool protected_region = (unit->starts_with("0x2000") && setting->starts_with("0x3")) ||
                                  setting->starts_with("0x1");
    *bootcode_wp = protected_region ? 1 : 0;
    std::printf("bootcode_wp: 0x%x\n", static_cast<unsigned>(*bootcode_wp));
    return 0;
}

int emmc_fetch_ext_csd(int fd, std::array<std::uint8_t, EXT_CSD_SIZE> &ext_csd)
{
    ext_csd.fill(0);
    mmc_ioc_cmd cmd{};
    cmd.opcode = MMC_SEND_EXT_CSD;
    cmd.arg = 0;
    cmd.write_flag = 0;
    cmd.flags = MMC_FLAGS_R1_ADTC;
    cmd.blksz = EXT_CSD_SIZE;
    cmd.blocks = 1;
    // The command carries only the address of the buffer; the kernel fills `ext_csd` during the
    // ioctl.
    mmc_ioc_cmd_set_data(cmd, ext_csd.data());
    return send_mmc_command(fd, cmd);
}

int emmc_switch_byte(int fd, std::uint8_t index, std::uint8_t value)
{
    mmc_ioc_cmd cmd{};
    cmd.opcode = MMC_SWITCH;
    // Packs access mode, index, value and command set from the top byte down: index 171 with value
    // 0x40 gives 0x03AB4001.
    cmd.arg = (MMC_SWITCH_WRITE_BYTE << 24) | (std::uint32_t{index} << 16) |
              (std::uint32_t{value} << 8) | MMC_CMD_SET_NORMAL;
    cmd.write_flag = 1;
    cmd.flags = MMC_FLAGS_R1B_AC;
    return send_mmc_command(fd, cmd);
}

int emmc_group_wp(int fd, std::uint32_t sector, int set)
{
    mmc_ioc_cmd cmd{};
    cmd.opcode = set ? MMC_SET_WRITE_PROT : MMC_CLR_WRITE_PROT;
    // The card applies the command to the whole protect group that contains this sector.
    cmd.arg = sector;
    cmd.write_flag = 1;
    cmd.flags = MMC_FLAGS_R1B_AC;
    return send_mmc_command(fd, cmd);
}

int emmc_user_wp_range(const char *device, int set, std::uint32_t first, std::uint32_t count)
{
    const unique_fd fd(::open(device, O_RDWR));
    if (!fd) {
        std::perror("open");
        return -1;
    }
    std::array<std::uint8_t, EXT_CSD_SIZE> ext_csd{};
    if (emmc_fetch_ext_csd(fd.get(), ext_csd) != 0) {
        std::fprintf(stderr, "Could not read EXT_CSD from %s\n", device);
        return -1;
    }
    // The group size computed below rests on the high-capacity fields, which apply only while
    // ERASE_GROUP_DEF is set.
    if (ext_csd[EXT_CSD_REV] <= 4 || ext_csd[EXT_CSD_ERASE_GROUP_DEF] == 0) {
        std::fprintf(stderr, "Operation not supported for this device\n");
        return -1;
    }
    // Sizes of 16 and 1 give 16384 sectors, or 8 MiB. Even 255 times 255 times 1024 fits in 32
    // bits.
    const std::uint32_t group = std::uint32_t{ext_csd[EXT_CSD_HC_WP_GRP_SIZE]} *
                                ext_csd[EXT_CSD_HC_ERASE_GRP_SIZE] * WP_GROUP_UNIT;
    // Protection works on whole groups, so an unaligned range would also affect sectors outside
    // it. A count of 0 passes and sends no group command.
    if (!is_multiple(first, group) || !is_multiple(count, group)) {
        std::fprintf(stderr, "addr/size must be multiples of write protect group\n");
        return -1;
    }
    // Sector numbers are 32-bit: a range past the last one would wrap to the card's start.
    if (std::uint64_t{first} + count > std::uint64_t{1} << 32) {
        std::fprintf(stderr, "addr/size reach past the last sector\n");
        return -1;
    }

    // Taken before anything is changed, as this is the value protect_groups masks and later writes
    // back.
    const std::uint8_t user_wp = ext_csd[EXT_CSD_USER_WP];
    if (!set) {
        // Clearing needs no change to USER_WP, so CMD29 is sent directly.
        const std::uint32_t cleared = send_group_commands(fd.get(), first, count, group, 0);
        if (cleared == count)
            return 0;
        // Groups left unprotected by a clearing that stopped part way are protected again.
        if (cleared > 0 && protect_groups(fd.get(), user_wp, first, cleared, group) != 0)
            std::fprintf(stderr, "could not protect sectors %u to %u again\n", first,
                         first + cleared - 1);
        // The result is -1 even if the groups were protected again, because the requested clearing
        // did not complete.
        return -1;
    }
    return protect_groups(fd.get(), user_wp, first, count, group);
}
