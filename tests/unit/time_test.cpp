// Dates and durations past January 2038 on every target, 32-bit boards included.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <string>

#include "scratch_dir.h"

namespace {

static_assert(sizeof(time_t) == 8, "time_t must be 64-bit (_TIME_BITS=64 on 32-bit targets)");

// 2040-02-29 12:34:56 UTC, past the last second of a 32-bit time_t (2038-01-19 03:14:07).
constexpr time_t LEAP_DAY_2040 = 2214131696;

std::string format_utc(time_t when)
{
    std::tm parts{};
    if (gmtime_r(&when, &parts) == nullptr)
        return "gmtime_r failed";
    std::array<char, 64> text{};
    std::strftime(text.data(), text.size(), "%a %Y-%m-%d %H:%M:%S", &parts);
    return text.data();
}

TEST(Time64, DateIn2040IsFormattedAndReadBack)
{
    EXPECT_EQ(format_utc(LEAP_DAY_2040), "Wed 2040-02-29 12:34:56");
    std::tm parts{};
    ASSERT_NE(gmtime_r(&LEAP_DAY_2040, &parts), nullptr);
    EXPECT_EQ(timegm(&parts), LEAP_DAY_2040);
}

TEST(Time64, InstallTimeAcrossTheEndOf32BitTime)
{
    // The install time line: a floating-point difference of two wall-clock times.
    const time_t start = 2147483600;  // 47 s before the last second of 32-bit time
    const time_t end = start + 95;
    std::array<char, 64> line{};
    std::snprintf(line.data(), line.size(), "install time:%.0lf seconds", difftime(end, start));
    EXPECT_STREQ(line.data(), "install time:95 seconds");
    EXPECT_EQ(format_utc(end), "Tue 2038-01-19 03:14:55");
}

TEST(Time64, FileTimesIn2040)
{
    const scratch_dir dir;
    const std::string path = dir.put("stamp", "x");
    const std::array<timespec, 2> times{{{LEAP_DAY_2040, 0}, {LEAP_DAY_2040, 0}}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, LEAP_DAY_2040);
    EXPECT_EQ(format_utc(st.st_mtime), "Wed 2040-02-29 12:34:56");
}

}  // namespace
