/*
 * Runs get_emmc_life_time on scratch files that stand in for the life_time node, and compares its
 * return value and its console text with what is expected. It returns -1 when either estimate
 * reaches the threshold of 10. A node that is missing, empty or impossible to open gives 0, so a
 * failed reading never counts as wear. The decision itself, life_time_worn_out, is also tested
 * directly, without files or console.
 */
#include "ksv_common/wear.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "ksv_common/unique_fd.h"
#include "console_capture.h"
#include "scratch_dir.h"

namespace {

// Starts at the bracket that closes the log prefix, so the source line number within that prefix
// is not pinned.
constexpr const char *WORN_OUT =
    "]\033[1;31mget_emmc_life_time, MMC life time almost done\n\033[m\n";

struct life_time_case {
    const char *line;
    int result;
    const char *estimates;  // the logged SLC/MLC values
};

// Values are read as hexadecimal with or without 0x, and an estimate that cannot be read counts as
// 0. Either one at 0xa or above is enough for -1, so 0x09 0x0a fails while 0x09 0x09 passes.
constexpr life_time_case life_time_cases[] = {
    {"0x01 0x01\n", 0, "SLC: 0x1, MLC: 0x1"},
    {"0x09 0x09\n", 0, "SLC: 0x9, MLC: 0x9"},
    {"0x09 0x0a\n", -1, "SLC: 0x9, MLC: 0xa"},
    {"0x0a 0x01\n", -1, "SLC: 0xa, MLC: 0x1"},
    {"0x0b 0x01\n", -1, "SLC: 0xb, MLC: 0x1"},
    {"0x01 0x0b\n", -1, "SLC: 0x1, MLC: 0xb"},
    {"9 a\n", -1, "SLC: 0x9, MLC: 0xa"},   // no 0x: still hexadecimal
    {"0x0b\n", -1, "SLC: 0xb, MLC: 0x0"},  // one estimate, the other counts as 0
    {"0x01 zz\n", 0, "SLC: 0x1, MLC: 0x0"},
    {"garbage 0x0b\n", 0, "SLC: 0x0, MLC: 0x0"},  // not a number first: both 0
    {"\n", 0, "SLC: 0x0, MLC: 0x0"},
    {"0x01              0x0b\n", 0, "SLC: 0x1, MLC: 0x0"},  // MLC lies past character 19
    {"0xffffffff 0x01\n", 0, "SLC: 0xffffffff, MLC: 0x1"},  // signed: -1 is below 10
};

TEST(EmmcWear, EstimatesAgainstTheThreshold)
{
    for (const auto &c : life_time_cases) {
        scratch_dir dir;
        const std::string node = dir.put("life_time", c.line);
        // Neither 0 nor -1, so a result that was never assigned cannot pass.
        int result = 1;
        const std::string console = console_of([&] { result = get_emmc_life_time(node.c_str()); });
        EXPECT_EQ(result, c.result) << c.line;
        EXPECT_NE(console.find("[DEBUG][src/ksv_common/wear.cpp:get_emmc_life_time():"),
                  std::string::npos);
        EXPECT_NE(
            console.find(std::string("]") + c.estimates + ", MMC_LIFE_TIME_THRESHOLD: 0xa\r\n\n"),
            std::string::npos)
            << c.line << console;
        // Checked in both directions: the warning must appear when the result is negative and must
        // be absent otherwise.
        EXPECT_EQ(console.find(WORN_OUT) != std::string::npos, c.result < 0) << console;
    }
}

// Covers the boundary on each side separately, 9 against 10, and shows that negative estimates
// compare as signed numbers.
TEST(EmmcWear, DecisionIsEitherEstimateAtTheThreshold)
{
    EXPECT_FALSE(life_time_worn_out({9, 9}));
    EXPECT_TRUE(life_time_worn_out({10, 0}));
    EXPECT_TRUE(life_time_worn_out({0, 10}));
    EXPECT_FALSE(life_time_worn_out({-5, -1}));
}

// A missing node is logged as a DEBUG message at the very start of the output, not as a failure.
TEST(EmmcWear, MissingNodeIsNoWear)
{
    scratch_dir dir;
    const std::string node = dir.at("mmc0:0001/life_time");
    int result = 1;
    const std::string console = console_of([&] { result = get_emmc_life_time(node.c_str()); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(console.find("[DEBUG][src/ksv_common/wear.cpp:get_emmc_life_time():"), 0u);
    EXPECT_NE(console.find("]" + node + " doesn't exist.\n\n"), std::string::npos) << console;
    // The query must not create the node it looked for.
    EXPECT_FALSE(std::filesystem::exists(node));
}

// A node that exists but reads nothing: an empty file, or one that is a directory.
TEST(EmmcWear, NothingToReadIsNoWear)
{
    scratch_dir dir;
    std::filesystem::create_directory(dir.at("dir"));
    // Both nodes exist, so they get past the missing-node branch and fail at the reading step with
    // the same message.
    for (const std::string &node : {dir.put("empty", ""), dir.at("dir")}) {
        int result = 1;
        const std::string console = console_of([&] { result = get_emmc_life_time(node.c_str()); });
        EXPECT_EQ(result, 0) << node;
        // rfind with position 0 matches only at the start, so the FAIL prefix must open the
        // output.
        EXPECT_EQ(console.rfind("[FAIL][src/ksv_common/wear.cpp:get_emmc_life_time():", 0), 0u);
        EXPECT_NE(console.find("]\033[1;31mget_emmc_life_time, get contain fail\n\033[m\n"),
                  std::string::npos)
            << console;
    }
}

// A socket node exists but cannot be opened, even by root.
TEST(EmmcWear, NodeThatCannotBeOpenedIsNoWear)
{
    scratch_dir dir;
    const std::string node = dir.at("life_time");
    const unique_fd sock(socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(sock);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, so at least one zero byte of the cleared address remains after the copied
    // path to end it.
    ASSERT_LT(node.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, node.c_str(), node.size());
    // Binding is what creates the socket node at that path.
    ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    int result = 1;
    const std::string console = console_of([&] { result = get_emmc_life_time(node.c_str()); });
    EXPECT_EQ(result, 0);
    EXPECT_NE(console.find("]\033[1;31mget_emmc_life_time, open failed, fp(0)\n\033[m\n"),
              std::string::npos)
        << console;
}

}  // namespace
