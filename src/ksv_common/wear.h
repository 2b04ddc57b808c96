// eMMC wear check.
#pragma once

#include <string_view>

inline constexpr int MMC_LIFE_TIME_THRESHOLD = 10;

inline constexpr const char *MMC_LIFE_TIME_NODE = "/sys/bus/mmc/devices/mmc0:0001/life_time";

// 0 when the eMMC may be written, -1 when a life-time estimate reached the threshold.
int get_emmc_life_time();
// The same, from the life-time node at `node`.
int get_emmc_life_time(const char *node);

struct life_time_estimates {
    int slc;  // type A
    int mlc;  // type B
};
// The two hexadecimal estimates of a life-time line; one not given counts as 0.
life_time_estimates life_time_from_line(const char *line);
// True when either estimate reached MMC_LIFE_TIME_THRESHOLD.
bool life_time_worn_out(life_time_estimates estimates);
