/*
 * Decides from one line of a sysfs node whether the eMMC is too worn to be written. A node that is
 * missing, cannot be opened or gives no line yields 0, so only a line that was read can stop the
 * caller with -1.
 */
#include "ksv_common/wear.h"

#include <unistd.h>

#include <array>
#include <cstdio>

#include "ksv_common/log.h"
#include "ksv_common/unique_fd.h"

life_time_estimates life_time_from_line(const char *line)
{
    // sscanf leaves unmatched outputs alone, so these zeros are the defaults. The line "0x0a 0x01"
    // gives 10 and 1.
    unsigned slc = 0;
    unsigned mlc = 0;
    // Read as scanf reads them: an estimate that is not there, or no number, stays 0.
    std::sscanf(line, "%x %x", &slc, &mlc);  // NOLINT(cert-err34-c)
    return {static_cast<int>(slc), static_cast<int>(mlc)};
}

bool life_time_worn_out(life_time_estimates estimates)
{
    // One estimate is enough: 10 and 1 count as worn out, 9 and 9 do not.
    return estimates.slc >= MMC_LIFE_TIME_THRESHOLD || estimates.mlc >= MMC_LIFE_TIME_THRESHOLD;
}

int get_emmc_life_time()
{
    return get_emmc_life_time(MMC_LIFE_TIME_NODE);
}

int get_emmc_life_time(const char *node)
{
    if (access(node, F_OK) != 0) {
        KSV_LOG(LOG_DEBUG, "%s doesn't exist.\n", node);
        return 0;
    }
    unique_file stream(std::fopen(node, "r"));
    if (!stream) {
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("%s, open failed, fp(%d)\n"), __func__, 0);
        return 0;
    }
    // Room for 19 characters; a line such as "0x01 0x01" with its newline takes 10.
    std::array<char, 20> line{};
    if (!std::fgets(line.data(), line.size(), stream.get())) {
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("%s, get contain fail\n"), __func__);
        return 0;
    }

    const life_time_estimates estimates = life_time_from_line(line.data());
    KSV_LOG(LOG_DEBUG, "SLC: 0x%x, MLC: 0x%x, MMC_LIFE_TIME_THRESHOLD: 0x%x\r\n",
            static_cast<unsigned>(estimates.slc), static_cast<unsigned>(estimates.mlc),
            static_cast<unsigned>(MMC_LIFE_TIME_THRESHOLD));
    if (life_time_worn_out(estimates)) {
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("%s, MMC life time almost done\n"), __func__);
        return -1;
    }
    return 0;
}
