// What a call printed on the console.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

template <typename Call>
std::string console_of(Call call)
{
    testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
