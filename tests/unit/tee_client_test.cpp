// Secure-world queries over the simulated TEE: results, console lines and released handles.
#include "tee_client/tee_client.h"

#include <array>
#include <string>

#include "tee_fixture.h"

namespace {

using tee_client = simulated_tee;

TEST_F(tee_client, SecureBootIsTheLowByteOfValueA)
{
    // Only the low byte of 0x1234 is expected back, both in the console line and as the result.
    configure("secure_boot=0x1234\n");
    testing::internal::CaptureStdout();
    const std::int32_t state = ksv_get_secure_boot();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "after, op.params[0].value.a: 0x34 \n");
    EXPECT_EQ(state, 0x34);
    EXPECT_EQ(trace().last_command, 14u);
    // Four bits describe each parameter, the lowest four the first one: 3 is a value passed in and
    // out, and the other three parameters are unused.
    EXPECT_EQ(trace().last_param_types, 0x0003u);
    EXPECT_EQ(trace().initialize, 1u);
    EXPECT_EQ(trace().open, 1u);
    EXPECT_EQ(trace().invoke, 1u);
    EXPECT_EQ(trace().close, 1u);
    EXPECT_EQ(trace().finalize, 1u);
    expect_all_released();
}

// One way for the secure-boot query to fail, with the code it returns, its console text and how
// many open, close and finalize calls it makes.
struct failure_case {
    const char *what;
    const char *text;  // null: no device file
    TEEC_Result code;
    const char *console;
    // Counts attempts: a failed open still counts as 1, but it leaves no session to close, so only
    // the context is finalized.
    unsigned opens;
    unsigned closes;
    unsigned finalizes;
};

// Each call that can fail, and what the query leaves behind. The messages end without a
// line feed.
constexpr failure_case secure_boot_failures[] = {
    {"no TEE device", nullptr, TEEC_ERROR_ITEM_NOT_FOUND,
     "TEEC_InitializeContext failed with code 0xffff0008", 0, 0, 0},
    {"unreadable device line", "secure_boot=1\nbogus\n", TEEC_ERROR_BAD_FORMAT,
     "TEEC_InitializeContext failed with code 0xffff0005", 0, 0, 0},
    {"initialize fails", "fail.initialize=0xFFFF000C", TEEC_ERROR_OUT_OF_MEMORY,
     "TEEC_InitializeContext failed with code 0xffff000c", 0, 0, 0},
    {"open fails", "fail.open=0xFFFF0001", TEEC_ERROR_ACCESS_DENIED,
     "TEEC_Opensession failed with code 0xffff0001 origin 0x4", 1, 0, 1},
    {"invoke fails", "secure_boot=7\nfail.invoke.14=0xFFFF000F", TEEC_ERROR_SECURITY,
     "TEEC_InvokeCommand failed with code 0xffff000f origin 0x4", 1, 1, 1},
};

TEST_F(tee_client, SecureBootReportsTheFirstFailingCall)
{
    for (const auto &c : secure_boot_failures) {
        if (c.text)
            configure(c.text);
        else
            remove_device();
        // The rows share one fixture, so the counters of the previous row must be cleared before
        // the exact counts are compared.
        teec_sim_reset_trace();
        testing::internal::CaptureStdout();
        const std::int32_t state = ksv_get_secure_boot();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console) << c.what;
        // The query returns the TEE code itself as a signed number; codes such as 0xffff0008 come
        // out negative, so it is cast back before comparing.
        EXPECT_EQ(static_cast<TEEC_Result>(state), c.code) << c.what;
        EXPECT_EQ(trace().open, c.opens) << c.what;
        EXPECT_EQ(trace().close, c.closes) << c.what;
        EXPECT_EQ(trace().finalize, c.finalizes) << c.what;
        expect_all_released();
    }
}

TEST_F(tee_client, OtpOperateSendsTheCommandAndFillsTheBuffer)
{
    configure("field.1=DEADBEEF\n");
    // Twice the size of the field, so that the four zeros expected after DE AD BE EF show that the
    // call stays within the length it was given.
    std::array<std::uint8_t, 8> buf{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(ksv_tee_otp_operate(0, 1, buf.data(), 4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(buf, (std::array<std::uint8_t, 8>{0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0}));
    EXPECT_EQ(trace().last_command, 4096u);
    // Read from the lowest four bits up: 1 is an input value, holding the first two arguments, and
    // 7 is a temporary buffer passed in and out.
    EXPECT_EQ(trace().last_param_types, 0x0071u);
    EXPECT_EQ(trace().last_value_a, 0u);
    EXPECT_EQ(trace().last_value_b, 1u);
    EXPECT_EQ(trace().last_buffer_size, 4u);
    expect_all_released();
}

struct otp_failure_case {
    const char *what;
    const char *text;  // null: no device file
    std::uint32_t field;
    std::uint32_t len;
    const char *console;
};

// The last two rows get past initialize and open and are turned down at the invoke. Field 1 takes
// 4 bytes, as the test above shows, so asking for 16 gives 0xffff0006, the same code as an unknown
// field.
constexpr otp_failure_case otp_failures[] = {
    {"no TEE device", nullptr, 1, 4, "TEEC_InitializeContext failed with code 0xffff0008"},
    {"open fails", "fail.open=0xFFFF000D", 1, 4,
     "TEEC_Opensession failed with code 0xffff000d origin 0x4"},
    {"invoke fails", "fail.invoke.4096=0xFFFF0000", 1, 4,
     "TEEC_InvokeCommand failed with code 0xffff0000 origin 0x4"},
    {"buffer of the wrong size", "", 1, 16,
     "TEEC_InvokeCommand failed with code 0xffff0006 origin 0x4"},
    {"field the application does not have", "", 2, 16,
     "TEEC_InvokeCommand failed with code 0xffff0006 origin 0x4"},
};

TEST_F(tee_client, OtpOperateFailsOnAnyFailingCall)
{
    for (const auto &c : otp_failures) {
        if (c.text)
            configure(c.text);
        else
            remove_device();
        teec_sim_reset_trace();
        std::array<std::uint8_t, 16> buf{};
        testing::internal::CaptureStdout();
        // Unlike the secure-boot query, this call returns -1 for each of these failures; the TEE
        // code appears only in the console text.
        EXPECT_EQ(ksv_tee_otp_operate(0, c.field, buf.data(), c.len), -1) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console) << c.what;
        // Checked in each row, because a failure at any stage must not leave a context or session
        // open.
        expect_all_released();
    }
}

}  // namespace
