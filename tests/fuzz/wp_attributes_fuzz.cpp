// Threat: the eMMC controller driver's protect_region attributes, whose texts say whether the
// boot code region is write-protected; an unknown driver or kernel may print anything there.
// Input: which candidate paths exist (a byte), the unit text's length (a byte), the unit text,
// then the setting text.
#include <array>

#include "fuzz_support.h"
#include "ksv_common/wp.h"

namespace {

constexpr std::array<const char *, 3> UNIT_PATHS = {
    "/sys/devices/platform/soc@0/98000000.kbus/98012000.emmc/protect_region_unit",
    "/sys/devices/platform/98012000.emmc/protect_region_unit",
    "/sys/devices/platform/soc@0/98000000.kbus/9814c000.emmc/protect_region_unit",
};
constexpr std::array<const char *, 3> SETTING_PATHS = {
    "/sys/devices/platform/soc@0/98000000.kbus/98012000.emmc/protect_region_setting",
    "/sys/devices/platform/98012000.emmc/protect_region_setting",
    "/sys/devices/platform/soc@0/98000000.kbus/9814c000.emmc/protect_region_setting",
};
constexpr int UNTOUCHED = 0x77;

// An attribute as the query sees it: one read of at most 32 bytes, text up to a NUL.
std::string attribute_text(std::string_view written)
{
    const std::string_view read = written.substr(0, 32);
    return std::string(read.substr(0, read.find('\0')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size};
    const std::uint8_t layout = in.byte();
    const std::string_view unit = in.bytes(in.byte());
    const std::string_view setting = in.rest();

    const std::filesystem::path root = fuzz_dir() / "root";
    std::filesystem::remove_all(root);
    const int unit_slot = layout % 4;           // 3: none
    const int setting_slot = (layout >> 2) % 4;  // 3: none
    if (unit_slot < 3)
        fuzz_write_file(root.string() + UNIT_PATHS[unit_slot], unit);
    if (setting_slot < 3)
        fuzz_write_file(root.string() + SETTING_PATHS[setting_slot], setting);

    int bootcode_wp = UNTOUCHED;
    const int result = get_bootcode_wp_status(root.string(), WP_QUERY_REQUEST, &bootcode_wp);
    if (unit_slot == 3 || setting_slot == 3) {
        FUZZ_CHECK(result == -1 && bootcode_wp == UNTOUCHED);
        return 0;
    }
    const std::string unit_text = attribute_text(unit);
    const std::string setting_text = attribute_text(setting);
    const bool protected_region =
        (unit_text.starts_with("0x2000") && setting_text.starts_with("0x3")) ||
        setting_text.starts_with("0x1");
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(bootcode_wp == (protected_region ? 1 : 0));
    return 0;
}
