// eMMC wear check.
#pragma once

inline constexpr int MMC_LIFE_TIME_THRESHOLD = 10;

// 0 when the eMMC may be written, -1 when a life-time estimate reached the threshold.
int get_emmc_life_time();
