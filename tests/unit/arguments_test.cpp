/*
 * Runs ksv_store_arguments over a table of command lines and compares its result and the two paths
 * it leaves in the descriptor. Each row gives argc apart from the list, so that a read past the
 * end would pick up an environment string as a path. Without an image argument the result is -1
 * and both paths stay empty; arguments after the tools path change nothing.
 */
#include "main/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct arguments_case {
    const char *title;
    int argc;
    // The argument list as the kernel lays it out: argv[argc] is null and the environment
    // follows, so that reading past the list finds its strings.
    std::vector<const char *> argv;
    int result;
    std::string image;
    std::string tools;
};

// 300 characters, of which 255 are kept. It must be defined before the table, whose row holds a
// pointer into it.
const std::string LONG_PATH = "/pkg/" + std::string(295, 'x');

const arguments_case arguments_cases[] = {
    {"empty_argument_list", 0, {nullptr, "PATH=/usr/bin", "HOME=/root", nullptr}, -1, "", ""},
    {"program_name_only", 1, {"./fwinst", nullptr, "PATH=/usr/bin", nullptr}, -1, "", ""},
    {"image_only", 2, {"./fwinst", "/pkg/install.img", nullptr, "PATH=/usr/bin", nullptr}, 0,
     "/pkg/install.img", ""},
    {"image_and_tools", 3,
     {"./fwinst", "/pkg/install.img", "/pkg/tools.tar", nullptr, "PATH=/usr/bin", nullptr}, 0,
     "/pkg/install.img", "/pkg/tools.tar"},
    {"four_arguments", 5,
     {"./fwinst", "/pkg/install.img", "/pkg/tools.tar", "8G", "android", nullptr}, 0,
     "/pkg/install.img", "/pkg/tools.tar"},
    {"path_cut_at_255", 3, {"./fwinst", LONG_PATH.c_str(), "/pkg/tools.tar", nullptr}, 0,
     LONG_PATH.substr(0, 255), "/pkg/tools.tar"},
};

void PrintTo(const arguments_case &c, std::ostream *out) { *out << c.title; }

class StoreArguments : public testing::TestWithParam<arguments_case> {};

TEST_P(StoreArguments, PathsOfTheCommandLine)
{
    const arguments_case &c = GetParam();
    // Zeroed, so a path that was not stored reads as an empty string.
    ksvimgdesc desc{};
    EXPECT_EQ(ksv_store_arguments(c.argc, const_cast<char *const *>(c.argv.data()), &desc),
              c.result);
    EXPECT_EQ(std::string(desc.tarfile_path.data()), c.image);
    EXPECT_EQ(std::string(desc.tool_path.data()), c.tools);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreArguments, testing::ValuesIn(arguments_cases),
                         [](const auto &info) { return std::string(info.param.title); });

}  // namespace
