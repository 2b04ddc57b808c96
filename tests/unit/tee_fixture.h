// A simulated TEE whose device file the test writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "scratch_dir.h"
#include "teec_sim.h"

class simulated_tee : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path.empty());
        teec_sim_set_device_path(device_.c_str());
        teec_sim_reset_trace();
    }

    void TearDown() override
    {
        teec_sim_set_device_path(nullptr);
    }

    // Makes `text` the content of the TEE device file.
    void configure(const std::string &text)
    {
        std::ofstream(device_, std::ios::trunc) << text;
        teec_sim_reset_trace();
    }

    void remove_device() { unlink(device_.c_str()); }

    const teec_sim_trace &trace() const { return teec_sim_get_trace(); }

    // Every context and session that was opened has been released, each exactly once.
    void expect_all_released() const
    {
        EXPECT_EQ(trace().open_contexts, 0);
        EXPECT_EQ(trace().open_sessions, 0);
        EXPECT_EQ(trace().bad_releases, 0u);
    }

    scratch_dir dir_;
    std::string device_ = dir_ / "tee0";
};
