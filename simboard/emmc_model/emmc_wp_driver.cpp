// Runs the write protection operations against the eMMC model, for scenarios on the simulated
// board. Refuses to run unless the model is preloaded, so no command reaches a real card.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ksv_common/wp.h"

int main(int argc, char **argv)
{
    if (dlsym(RTLD_DEFAULT, "emmc_model_present") == nullptr) {
        std::fprintf(stderr, "emmc_wp_driver: the eMMC model is not preloaded\n");
        return 2;
    }
    // Only the device the model answers for.
    const char *modelled = std::getenv("EMMC_MODEL_DEVICE");
    const char *device = modelled && *modelled ? modelled : "/dev/mmcblk0";

    if (argc == 2 && std::strcmp(argv[1], "status") == 0) {
        int bootcode_wp = 0;
        const int result = get_bootcode_wp_status(WP_QUERY_REQUEST, &bootcode_wp);
        std::printf("result=%d bootcode_wp=%d\n", result, bootcode_wp);
        return 0;
    }
    if (argc == 4 && (std::strcmp(argv[1], "set") == 0 || std::strcmp(argv[1], "clear") == 0)) {
        const int set = std::strcmp(argv[1], "set") == 0;
        const auto first = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
        const auto count = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
        const int result = emmc_user_wp_range(device, set, first, count);
        std::fflush(stderr);
        std::printf("result=%d\n", result);
        return 0;
    }
    std::fprintf(stderr, "usage: emmc_wp_driver status | set|clear FIRST COUNT\n");
    return 2;
}
