// OTP reads: the id map, the length rule and the refusal of ids out of range.
#include "ksv_common/otp.h"

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "tee_fixture.h"

namespace {

struct length_case {
    int otp_id;
    int length;
};

// Lengths are in whole bytes: 2 bits round up to 1 and 32 bits give 4. The remaining ids stand for
// the default of 16.
constexpr length_case length_cases[] = {
    {0, 1},    // SECURE_BOOT_SW, 2 bits
    {11, 4},   // TEEOS_SG_ID, 32 bits
    {1, 16}, {10, 16}, {12, 16}, {43, 16}, {57, 16},
};

TEST(OtpFieldLength, ListedFieldsByBitsOthersSixteen)
{
    for (const auto &c : length_cases)
        EXPECT_EQ(otp_field_length(c.otp_id), c.length) << c.otp_id;
    // Also proves that the function can be evaluated at compile time.
    static_assert(otp_field_length(OTP_ID_TEEOS_SG_ID) == 4);
}

// The field bytes of the application field number `field`, distinct for every field.
std::vector<std::uint8_t> field_bytes(std::uint32_t field, std::size_t width)
{
    // Byte i depends on the field and on i but not on the width, so a shorter width gives a prefix
    // of a longer one. The cast wraps modulo 256: field 123 starts with 123 * 7 + 1 = 862, stored
    // as 94.
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < width; ++i)
        bytes.push_back(static_cast<std::uint8_t>(field * 7 + i + 1));
    return bytes;
}

using otp_read = simulated_tee;

TEST_F(otp_read, EveryIdReadsItsMappedFieldWithItsLength)
{
    std::string text;
    // Gives the simulated device one hex line for each entry of the map, with known bytes at the
    // field's full width, so that the loop below can tell the fields apart.
    for (std::uint32_t field : otp_field_map) {
        char line[80];
        std::snprintf(line, sizeof line, "field.%u=", field);
        text += line;
        for (std::uint8_t b : field_bytes(field, teec_sim_field_width(field))) {
            std::snprintf(line, sizeof line, "%02x", b);
            text += line;
        }
        text += '\n';
    }
    configure(text);

    for (int id = 0; id < OTP_ID_COUNT; ++id) {
        const std::uint32_t field = otp_field_map[static_cast<std::size_t>(id)];
        const int length = otp_field_length(id);
        // The filler 0xEE and a buffer longer than the 16-byte default length make a write past
        // the field visible.
        std::vector<std::uint8_t> buf(32, 0xEE);
        // No field has a negative length, so a match below proves that the call stored the length
        // itself.
        int len = -7;
        testing::internal::CaptureStdout();
        ASSERT_EQ(ksv_otp_read(id, buf.data(), &len), 0) << "id " << id;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "id " << id;
        EXPECT_EQ(len, length) << "id " << id;
        // The request carries 0 in value a, the mapped field number in value b and the field's
        // exact length as the buffer size.
        EXPECT_EQ(trace().last_value_a, 0u) << "id " << id;
        EXPECT_EQ(trace().last_value_b, field) << "id " << id;
        EXPECT_EQ(trace().last_buffer_size, static_cast<std::size_t>(length)) << "id " << id;
        std::vector<std::uint8_t> expected = field_bytes(field, static_cast<std::size_t>(length));
        expected.resize(buf.size(), 0xEE);  // nothing past the field is touched
        EXPECT_EQ(buf, expected) << "id " << id;
    }
    expect_all_released();
}

TEST_F(otp_read, TheCheckedFieldsAskWhatTheyShould)
{
    configure("field.1=11223344\nfield.5=02\n");
    struct asked {
        int otp_id;
        std::uint32_t field;
        std::size_t size;
    };
    // Each row is the id, the field number it must map to and the size asked for. These are
    // written out by hand, so a wrong entry in otp_field_map fails here, whereas the test above
    // takes its expectation from that same map.
    for (const asked &a : {asked{11, 1, 4}, asked{0, 5, 1}, asked{43, 0, 16}, asked{57, 123, 16}}) {
        std::vector<std::uint8_t> buf(256, 0);
        int len = 64;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ksv_otp_read(a.otp_id, buf.data(), &len), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(trace().last_value_b, a.field) << a.otp_id;
        EXPECT_EQ(trace().last_buffer_size, a.size) << a.otp_id;
        EXPECT_EQ(len, static_cast<int>(a.size)) << a.otp_id;
        // Only this id has its data compared: four configured bytes, then a zero showing that the
        // fifth was left alone.
        if (a.otp_id == 11) {
            EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 5),
                      (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0}));
        }
    }
}

TEST_F(otp_read, IdsOutOfRangeAreRefusedWithoutTeeTraffic)
{
    configure("field.1=11223344\n");
    // 58 is the first id past the accepted 57. 256 would turn into the valid id 0 if it were
    // narrowed to a byte.
    for (int id : {58, -1, 59, 255, 256, INT_MAX, INT_MIN}) {
        std::vector<std::uint8_t> buf(16, 0xEE);
        int len = 64;
        // Clears the counters so that the sum below covers this one call.
        teec_sim_reset_trace();
        testing::internal::CaptureStdout();
        EXPECT_EQ(ksv_otp_read(id, buf.data(), &len), -1) << id;
        const std::string console = testing::internal::GetCapturedStdout();
        // Searching backwards from position 0 can match only there, so this tests for a prefix.
        // The line number after it is left out, so edits to otp.cpp do not break the test.
        EXPECT_EQ(console.rfind("[DEBUG][src/ksv_common/otp.cpp:ksv_otp_read():", 0), 0u) << console;
        EXPECT_NE(console.find("]type not support!!\n"), std::string::npos) << console;
        EXPECT_EQ(len, 64) << id;
        EXPECT_EQ(buf, std::vector<std::uint8_t>(16, 0xEE)) << id;
        EXPECT_EQ(trace().initialize + trace().open + trace().invoke + trace().close +
                      trace().finalize,
                  0u)
            << id;
    }
}

TEST_F(otp_read, FailedReadLeavesTheLengthAndFollowsTheTeeMessageOnItsLine)
{
    // 4096 is the command that the OTP request sends, so the context and session are opened before
    // the failure.
    configure("fail.invoke.4096=0xFFFF000E\n");
    std::vector<std::uint8_t> buf(256, 0);
    int len = 64;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ksv_otp_read(11, buf.data(), &len), -1);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(len, 64);
    // The TEE message has no line feed, so the debug record continues on the same line.
    const std::string tee_line = "TEEC_InvokeCommand failed with code 0xffff000e origin 0x4";
    EXPECT_EQ(console.rfind(tee_line + "[DEBUG][src/ksv_common/otp.cpp:ksv_otp_read():", 0), 0u)
        << console;
    // The expected ending is exactly 20 characters, newline included.
    EXPECT_EQ(console.substr(console.size() - 20), "]otp operate fail!!\n") << console;
    expect_all_released();
}

TEST_F(otp_read, NoTeeDeviceIsAFailedRead)
{
    remove_device();
    std::vector<std::uint8_t> buf(256, 0);
    int len = 64;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ksv_otp_read(11, buf.data(), &len), -1);
    const std::string console = testing::internal::GetCapturedStdout();
    // Without a device the first TEE call already fails, and its message again runs straight into
    // the debug record.
    EXPECT_EQ(console.rfind("TEEC_InitializeContext failed with code 0xffff0008[DEBUG]", 0), 0u)
        << console;
    EXPECT_EQ(len, 64);
}

}  // namespace
