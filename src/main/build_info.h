// Build identification shown in the banners.
#pragma once

#include "build_commit.h"  // generated at build time: KSV_BUILD_COMMIT

inline constexpr const char *KSV_BUILD_DATE = __DATE__;
inline constexpr const char *KSV_BUILD_TIME = __TIME__;
