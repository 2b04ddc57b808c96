// Threat: the EXT_CSD register a card answers with (a counterfeit or failing eMMC): its write
// protect group sizes decide which sectors the factory flush protects and unprotects.
// The card is a double of MMC_IOC_CMD over the input's EXT_CSD; the device a temporary file.
// Input: 512 bytes of EXT_CSD, then set/clear, first sector and sector count (by default the
// factory flush's own range).
#include <linux/mmc/ioctl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <array>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "ksv_common/wp.h"
#include "ksv_factory/factory.h"

namespace {

struct card_state {
    std::array<std::uint8_t, EXT_CSD_SIZE> ext_csd{};
    std::vector<mmc_ioc_cmd> commands;
    int device_fd_inode = 0;
};

card_state &card()
{
    static card_state state;
    return state;
}

}  // namespace

// The card behind every MMC_IOC_CMD of this process; other requests go to the kernel.
extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request != MMC_IOC_CMD)
        return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
    auto *cmd = static_cast<mmc_ioc_cmd *>(arg);
    card().commands.push_back(*cmd);
    if (cmd->opcode == 8) {  // SEND_EXT_CSD
        FUZZ_CHECK(cmd->blksz == EXT_CSD_SIZE && cmd->blocks == 1);
        std::memcpy(reinterpret_cast<void *>(static_cast<std::uintptr_t>(cmd->data_ptr)),
                    card().ext_csd.data(), EXT_CSD_SIZE);
    } else if (cmd->opcode == 6) {  // SWITCH, write byte: keep what the card would hold
        const std::uint32_t index = (cmd->arg >> 16) & 0xFF;
        FUZZ_CHECK((cmd->arg >> 24) == 3 && index == EXT_CSD_USER_WP);
        card().ext_csd[index] = static_cast<std::uint8_t>(cmd->arg >> 8);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size};
    card() = card_state{};
    const std::string_view register_bytes = in.bytes(EXT_CSD_SIZE);
    std::copy(register_bytes.begin(), register_bytes.end(), card().ext_csd.begin());
    const std::array<std::uint8_t, EXT_CSD_SIZE> before = card().ext_csd;
    int set = 1;
    std::uint32_t first = FACTORY_WP_FIRST_SECTOR;
    std::uint32_t count = FACTORY_WP_SECTORS;
    if (in.size >= 9) {
        set = in.byte() & 1;
        first = in.le32();
        count = in.le32();
    }
    static const std::string device = fuzz_write_file(fuzz_dir() / "mmcblk0", "");

    const int result = emmc_user_wp_range(device.c_str(), set, first, count);

    const auto &commands = card().commands;
    FUZZ_CHECK(!commands.empty() && commands[0].opcode == 8);
    const std::uint32_t group = std::uint32_t{before[EXT_CSD_HC_WP_GRP_SIZE]} *
                                before[EXT_CSD_HC_ERASE_GRP_SIZE] * 1024;
    const bool supported = before[EXT_CSD_REV] > 4 && before[EXT_CSD_ERASE_GROUP_DEF] != 0;
    const bool aligned = group == 0 ? first == 0 && count == 0
                                    : first % group == 0 && count % group == 0;
    // Groups are protected inside the range asked for, never by wrapping to the card's start.
    const bool fits = std::uint64_t{first} + count <= (std::uint64_t{1} << 32);
    if (!supported || !aligned || !fits) {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(commands.size() == 1);  // nothing but the register read
        return 0;
    }
    FUZZ_CHECK(result == 0);
    // Protection is left temporary: the register holds its old value again after a set.
    FUZZ_CHECK(card().ext_csd == before);
    std::uint64_t next = first;
    for (const mmc_ioc_cmd &cmd : commands) {
        if (cmd.opcode == 6 || cmd.opcode == 8)
            continue;
        FUZZ_CHECK(cmd.opcode == (set ? 28u : 29u));
        FUZZ_CHECK(cmd.arg == next);
        next += group;
    }
    FUZZ_CHECK(next == std::uint64_t{first} + count);
    if (set) {
        // Power-on and permanent protection (bits 0, 2, 3, 4) are off while groups are set.
        std::uint8_t user_wp = before[EXT_CSD_USER_WP];
        bool switched = false;
        for (const mmc_ioc_cmd &cmd : commands) {
            if (cmd.opcode == 6) {
                user_wp = static_cast<std::uint8_t>(cmd.arg >> 8);
                switched = true;
            }
            if (cmd.opcode == 28)
                FUZZ_CHECK((user_wp & 0x1D) == 0);
        }
        FUZZ_CHECK(switched);
    }
    return 0;
}
