/*
 * Pins down which combinations of step results count as a successful install. A table row names a
 * starting run, a function that edits it and the expected verdict; the single parameterized test
 * builds the run, applies the edit and asks ksv_install_succeeded. Rows in which a step fails
 * early also reset the steps after it, because a result that was reset stands for a step that did
 * not run.
 */
#include "main/install_result.h"

#include <gtest/gtest.h>

namespace {

// A run in which every deciding step ran and passed.
install_steps passed(bool factory)
{
    install_steps steps;
    steps.sanity_check = 0;
    steps.wear_check = 0;
    steps.factory_requested = factory;
    steps.bmap_extract = 0;
    steps.bmaptool = 0;
    steps.burn_bootcode = 0;
    // Without a factory request these two keep their default, so the all_passed row expects
    // success with no factory result filled in.
    if (factory) {
        steps.install_factory = 0;
        steps.flush_pingpong = 0;
    }
    return steps;
}

struct result_case {
    const char *title;
    bool factory;
    // A plain function pointer is enough here, but it means the lambdas in the table cannot
    // capture anything.
    void (*change)(install_steps &);
    bool success;
};

const result_case result_cases[] = {
    {"all_passed", false, [](install_steps &) {}, true},
    {"all_passed_factory", true, [](install_steps &) {}, true},
    {"package_without_boot_code", false, [](install_steps &s) { s.burn_bootcode = 1; }, true},
    {"secure_boot_mismatch", false,
     [](install_steps &s) { s = install_steps{}; s.sanity_check = -1; }, false},
    {"nothing_ran", false, [](install_steps &s) { s = install_steps{}; }, false},
    {"worn_out_emmc", false,
     [](install_steps &s) {
         s.wear_check = -1;
         s.bmap_extract.reset();
         s.bmaptool.reset();
         s.burn_bootcode.reset();
     },
     false},
    {"no_block_map", false,
     [](install_steps &s) {
         s.bmap_extract = -1;
         s.bmaptool.reset();
         s.burn_bootcode.reset();
     },
     false},
    {"bmaptool_failed", false,
     [](install_steps &s) {
         s.bmaptool = -1;
         s.burn_bootcode.reset();
     },
     false},
    {"bmaptool_failed_factory_passed", true,
     [](install_steps &s) {
         // The factory results keep the 0 set by passed(true), so this row shows that they cannot
         // make up for a failed copy.
         s.bmaptool = -1;
         s.burn_bootcode.reset();
     },
     false},
    {"boot_partitions_failed", false, [](install_steps &s) { s.burn_bootcode = -1; }, false},
    {"factory_install_failed", true,
     [](install_steps &s) {
         s.install_factory = -1;
         s.flush_pingpong.reset();
     },
     false},
    {"factory_flush_failed", true, [](install_steps &s) { s.flush_pingpong = -1; }, false},
    {"factory_steps_not_run", true,
     [](install_steps &s) {
         s.install_factory.reset();
         s.flush_pingpong.reset();
     },
     false},
    {"factory_results_unused_without_request", false,
     [](install_steps &s) { s.install_factory = -1; }, true},
    {"board_factory_data_lost", true,
     [](install_steps &s) {
         s.board_factory_data_lost = true;
         s.bmap_extract.reset();
         s.bmaptool.reset();
         s.burn_bootcode.reset();
         s.install_factory.reset();
         s.flush_pingpong.reset();
     },
     false},
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of result_case;
// otherwise a failing case is printed as raw bytes.
void PrintTo(const result_case &c, std::ostream *out) { *out << c.title; }

class InstallResult : public testing::TestWithParam<result_case> {};

TEST_P(InstallResult, AsTheRulesSay)
{
    const result_case &c = GetParam();
    install_steps steps = passed(c.factory);
    c.change(steps);
    EXPECT_EQ(ksv_install_succeeded(steps), c.success);
}

// Titles become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, InstallResult, testing::ValuesIn(result_cases),
                         [](const auto &info) { return std::string(info.param.title); });

}  // namespace
