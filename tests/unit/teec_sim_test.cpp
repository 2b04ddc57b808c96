// The simulated TEE: its configuration text, and what it refuses.
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "tee_fixture.h"

namespace {

// The application the simulator answers for: the open cases below expect success with this UUID
// and ITEM_NOT_FOUND when one byte differs or the byte order changes.
constexpr TEEC_UUID OTP_TA = {
    0x58DE24E9, 0x0E49, 0x4099, {0x9D, 0xD4, 0x65, 0x6D, 0x8D, 0x56, 0x2A, 0x71}};

// The one type word command 14 accepts: a value that goes in and comes back in slot 0, with the
// other three slots unused. It is also nonzero, so the open cases use it as an operation that
// carries parameters.
constexpr std::uint32_t SECURE_BOOT_TYPES =
    TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
// The type word for command 4096: slot 0 carries the request value with the field number in b, and
// slot 1 the caller's buffer.
constexpr std::uint32_t OTP_OPERATE_TYPES =
    TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_INOUT, TEEC_NONE, TEEC_NONE);

// Slot n sits at bit 4*n, so the first parameter is the lowest hexadecimal digit. The literals pin
// the numeric layout rather than comparing the macro with itself.
TEST(TeecParamTypes, PacksFourBitsPerParameter)
{
    EXPECT_EQ(SECURE_BOOT_TYPES, 0x0003u);
    // VALUE_INPUT is 1 in slot 0 and MEMREF_TEMP_INOUT is 7 in slot 1, which gives 1 + 7*16 =
    // 0x71.
    EXPECT_EQ(OTP_OPERATE_TYPES, 0x0071u);
    // The highest type code, 0xF, in the last slot fills bits 12 to 15 and leaves the upper half
    // of the word clear.
    EXPECT_EQ(TEEC_PARAM_TYPES(TEEC_NONE, TEEC_NONE, TEEC_NONE, TEEC_MEMREF_PARTIAL_INOUT), 0xF000u);
}

// A text that must parse, with the settings it must produce. Settings the text does not name are
// expected at their defaults: 0 for secure_boot and TEEC_SUCCESS for fail_open.
struct good_text_case {
    const char *text;
    std::uint32_t secure_boot;
    std::uint32_t field;  // a field to look at
    // Empty means the field must be absent from the parsed map, not present with no bytes.
    std::vector<std::uint8_t> bytes;
    TEEC_Result fail_open;
};

// Numbers may be decimal or hexadecimal, with either case of the 0x prefix, in values and in field
// numbers alike: field.0x58 is field 88. Comments, blank lines, surrounding spaces, a carriage
// return and a missing final newline are all accepted. When a field is repeated the last line
// wins, so field.5 ends as 02. The decimal 4294901760 equals 0xFFFF0000, which is
// TEEC_ERROR_GENERIC, and 4294967295 is the largest value that fits.
const good_text_case good_texts[] = {
    {"", 0, 1, {}, TEEC_SUCCESS},
    {"secure_boot=3\n", 3, 1, {}, TEEC_SUCCESS},
    {"secure_boot=0x1234", 0x1234, 1, {}, TEEC_SUCCESS},
    {"# board A\n\n  secure_boot = 0X7f  # enabled\n", 0x7F, 1, {}, TEEC_SUCCESS},
    {"field.1=0a0B0c0D\r\n", 0, 1, {0x0A, 0x0B, 0x0C, 0x0D}, TEEC_SUCCESS},
    {"field.0x58=00112233445566778899aabbccddeeff", 0, 88,
     {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
      0xFF},
     TEEC_SUCCESS},
    {"field.5=01\nfield.5=02\n", 0, 5, {0x02}, TEEC_SUCCESS},
    {"fail.open=0xFFFF0001\n", 0, 1, {}, TEEC_ERROR_ACCESS_DENIED},
    {"fail.open=4294901760", 0, 1, {}, TEEC_ERROR_GENERIC},
    {"secure_boot=4294967295", 0xFFFFFFFF, 1, {}, TEEC_SUCCESS},
};

TEST(TeecSimParse, ReadsEveryKind)
{
    for (const auto &c : good_texts) {
        teec_sim_config config;
        // Stays -1 on success: the parser writes a line number only when it rejects a line.
        int bad_line = -1;
        ASSERT_EQ(teec_sim_parse(c.text, config, &bad_line), TEEC_SUCCESS) << c.text;
        EXPECT_EQ(bad_line, -1) << c.text;
        EXPECT_EQ(config.secure_boot, c.secure_boot) << c.text;
        EXPECT_EQ(config.fail_open, c.fail_open) << c.text;
        // Looked up with find, since operator[] would insert the field and hide that it is
        // missing.
        const auto it = config.fields.find(c.field);
        if (c.bytes.empty())
            EXPECT_EQ(it, config.fields.end()) << c.text;
        else if (it == config.fields.end())
            ADD_FAILURE() << "field " << c.field << " missing: " << c.text;
        else
            EXPECT_EQ(it->second, c.bytes) << c.text;
    }
}

// Each key gets a different value, so a value stored under the wrong key shows up. Values such as
// 1 and 2 also show that the parser takes numbers that are not TEEC error codes.
TEST(TeecSimParse, ReadsEachFailureKey)
{
    teec_sim_config config;
    // The null last argument shows that a caller may decline the line number.
    ASSERT_EQ(teec_sim_parse("fail.initialize=1\nfail.open=2\nfail.invoke.14=3\n"
                             "fail.invoke.4096=0xFFFF000E\n",
                             config, nullptr),
              TEEC_SUCCESS);
    EXPECT_EQ(config.fail_initialize, 1u);
    EXPECT_EQ(config.fail_open, 2u);
    EXPECT_EQ(config.fail_invoke_14, 3u);
    EXPECT_EQ(config.fail_invoke_4096, TEEC_ERROR_COMMUNICATION);
}

// A text that must be refused, with the line to blame, counted from 1.
struct bad_text_case {
    const char *text;
    int line;
};

constexpr bad_text_case bad_texts[] = {
    {"secure_boot", 1},
    {"secure_boot=", 1},
    {"secure_boot=12a", 1},
    {"secure_boot=0x", 1},
    {"secure_boot=-1", 1},
    {"secure_boot=4294967296", 1},
    {"secure_boot=0x100000000", 1},
    {"# fine\nsecureboot=1\n", 2},
    {"fail.invoke.15=1", 1},
    {"fail.close=1", 1},
    {"field.1=0a0b0c0", 1},        // odd number of digits
    {"field.1=0a0b0c0d0e", 1},     // longer than the 4-byte field
    {"field.1=", 1},
    {"field.1=0g", 1},
    {"field.2=00", 1},             // not a field of the application
    {"field.=00", 1},
    {"field.x=00", 1},
    {"secure_boot=1\n\nfield.5=0102\n", 3},
};

TEST(TeecSimParse, NamesTheFirstUnreadableLine)
{
    for (const auto &c : bad_texts) {
        teec_sim_config config;
        // A value that none of the texts sets. The last text has a valid secure_boot=1 ahead of
        // its bad line, and 99 must still survive, so the parser may change the caller's
        // configuration only once the whole text has been accepted.
        config.secure_boot = 99;
        int bad_line = 0;
        EXPECT_EQ(teec_sim_parse(c.text, config, &bad_line), TEEC_ERROR_BAD_FORMAT) << c.text;
        EXPECT_EQ(bad_line, c.line) << c.text;
        EXPECT_EQ(config.secure_boot, 99u) << "left as it was: " << c.text;
    }
}

// Three widths are in use, 1, 4 and 16 bytes, and 0 stands for a number that is not a field. The
// checks cover both sides of the upper end: 123 is a field and 124 is not. The parser cases rely
// on the same widths when they refuse a value that is too long.
TEST(TeecSimFields, WidthsFollowTheApplicationsFields)
{
    EXPECT_EQ(teec_sim_field_width(5), 1u);
    EXPECT_EQ(teec_sim_field_width(1), 4u);
    EXPECT_EQ(teec_sim_field_width(0), 16u);
    EXPECT_EQ(teec_sim_field_width(123), 16u);
    EXPECT_EQ(teec_sim_field_width(2), 0u);
    EXPECT_EQ(teec_sim_field_width(124), 0u);
}

// A context on the configured device file and a session on the OTP application.
class simulated_tee_session : public simulated_tee {
protected:
    // Writes the configuration first, because TEEC_InitializeContext reads the device file and
    // reports what is wrong with it. Returns the first failure, or the result of opening the
    // session. The two flags record how far it got, so TearDown releases just what was acquired.
    TEEC_Result open(const std::string &text)
    {
        configure(text);
        TEEC_Result res = TEEC_InitializeContext(nullptr, &context_);
        if (res != TEEC_SUCCESS)
            return res;
        // Set before the session is tried, so a refused session still has its context finalized.
        context_open_ = true;
        std::uint32_t origin = 0;
        res = TEEC_OpenSession(&context_, &session_, &OTP_TA, TEEC_LOGIN_PUBLIC, nullptr, nullptr,
                               &origin);
        // A refused open leaves nothing to close.
        session_open_ = res == TEEC_SUCCESS;
        return res;
    }

    // Releases in reverse order of opening, the session before the context it belongs to. The
    // release check has to follow both calls, or it would count what the test still holds. The
    // base TearDown comes last and detaches the device path. This also runs after a failed ASSERT
    // in the test body, so a test needs no cleanup of its own.
    void TearDown() override
    {
        if (session_open_)
            TEEC_CloseSession(&session_);
        if (context_open_)
            TEEC_FinalizeContext(&context_);
        expect_all_released();
        simulated_tee::TearDown();
    }

    TEEC_Context context_{};
    TEEC_Session session_{};
    // These flags, not the contents of the two structures, decide what TearDown releases.
    bool context_open_ = false;
    bool session_open_ = false;
};

// Both a path with nothing behind it and a path that exists without readable content look like a
// machine without a TEE, and neither leaves a context counted as open.
TEST_F(simulated_tee, MissingOrUnreadableDeviceIsNoTee)
{
    TEEC_Context context{};
    remove_device();
    EXPECT_EQ(TEEC_InitializeContext(nullptr, &context), TEEC_ERROR_ITEM_NOT_FOUND);
    ASSERT_EQ(mkdir(device_.c_str(), 0700), 0);  // a directory reads as nothing
    EXPECT_EQ(TEEC_InitializeContext(nullptr, &context), TEEC_ERROR_ITEM_NOT_FOUND);
    rmdir(device_.c_str());
    EXPECT_EQ(trace().open_contexts, 0);
}

// The first line is valid, so the refusal comes from the second. A malformed file is reported as
// BAD_FORMAT, unlike an absent one, which is ITEM_NOT_FOUND.
TEST_F(simulated_tee, UnreadableLineIsBadFormat)
{
    configure("secure_boot=1\nnonsense\n");
    TEEC_Context context{};
    EXPECT_EQ(TEEC_InitializeContext(nullptr, &context), TEEC_ERROR_BAD_FORMAT);
    EXPECT_EQ(trace().open_contexts, 0);
}

// An empty device file is a valid configuration, so the refusal here comes from the name alone.
// The other tests pass a null name to reach the default TEE.
TEST_F(simulated_tee, OnlyTheDefaultTeeExists)
{
    configure("");
    TEEC_Context context{};
    EXPECT_EQ(TEEC_InitializeContext("other", &context), TEEC_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(trace().open_contexts, 0);
}

// 0xFFFF000C is TEEC_ERROR_OUT_OF_MEMORY; the configured code comes back unchanged and no context
// is counted.
TEST_F(simulated_tee, ConfiguredInitializeFailure)
{
    configure("fail.initialize=0xFFFF000C");
    TEEC_Context context{};
    EXPECT_EQ(TEEC_InitializeContext(nullptr, &context), TEEC_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(trace().open_contexts, 0);
}

// Shows that the trace behind expect_all_released notices a double release: the first finalize
// brings the open count back to 0, and the second is recorded as a bad release.
TEST_F(simulated_tee, ReleasesAreCounted)
{
    configure("");
    TEEC_Context context{};
    ASSERT_EQ(TEEC_InitializeContext(nullptr, &context), TEEC_SUCCESS);
    EXPECT_EQ(trace().open_contexts, 1);
    TEEC_FinalizeContext(&context);
    EXPECT_EQ(trace().open_contexts, 0);
    TEEC_FinalizeContext(&context);
    EXPECT_EQ(trace().bad_releases, 1u);
}

// One TEEC_OpenSession request with the result and the origin it must report.
struct open_case {
    const char *what;
    TEEC_UUID uuid;
    std::uint32_t login;
    // Whether a non-null connection data pointer is passed; public login must come without one.
    bool connection_data;
    std::uint32_t operation_types;  // with an operation when nonzero
    const char *text;
    TEEC_Result result;
    std::uint32_t origin;
};

// Differs from OTP_TA in the last byte alone, so a comparison that stops early would accept it.
constexpr TEEC_UUID OTHER_TA = {
    0x58DE24E9, 0x0E49, 0x4099, {0x9D, 0xD4, 0x65, 0x6D, 0x8D, 0x56, 0x2A, 0x72}};
// OTP_TA with the bytes of its first three members reversed, as a byte order mistake would leave
// them: 0x58DE24E9 becomes 0xE924DE58. The eight trailing bytes have no byte order and stay the
// same.
constexpr TEEC_UUID SWAPPED_TA = {
    0xE924DE58, 0x490E, 0x9940, {0x9D, 0xD4, 0x65, 0x6D, 0x8D, 0x56, 0x2A, 0x71}};

// The origin tells who answered. A request that is refused for its UUID, login, connection data or
// parameters is answered by the TEE, while success and a configured fail.open come from the
// trusted application.
constexpr open_case open_cases[] = {
    {"public login", OTP_TA, TEEC_LOGIN_PUBLIC, false, 0, "", TEEC_SUCCESS,
     TEEC_ORIGIN_TRUSTED_APP},
    {"other application", OTHER_TA, TEEC_LOGIN_PUBLIC, false, 0, "", TEEC_ERROR_ITEM_NOT_FOUND,
     TEEC_ORIGIN_TEE},
    {"byte-swapped uuid", SWAPPED_TA, TEEC_LOGIN_PUBLIC, false, 0, "", TEEC_ERROR_ITEM_NOT_FOUND,
     TEEC_ORIGIN_TEE},
    {"user login", OTP_TA, TEEC_LOGIN_USER, false, 0, "", TEEC_ERROR_BAD_PARAMETERS,
     TEEC_ORIGIN_TEE},
    {"application login", OTP_TA, TEEC_LOGIN_APPLICATION, false, 0, "",
     TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_TEE},
    {"connection data", OTP_TA, TEEC_LOGIN_PUBLIC, true, 0, "", TEEC_ERROR_BAD_PARAMETERS,
     TEEC_ORIGIN_TEE},
    {"operation with parameters", OTP_TA, TEEC_LOGIN_PUBLIC, false, SECURE_BOOT_TYPES, "",
     TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_TEE},
    {"configured failure", OTP_TA, TEEC_LOGIN_PUBLIC, false, 0, "fail.open=0xFFFF000D",
     TEEC_ERROR_BUSY, TEEC_ORIGIN_TRUSTED_APP},
};

TEST_F(simulated_tee, OpenSessionChecksTheRequest)
{
    for (const auto &c : open_cases) {
        // Also resets the trace, so the counts checked below belong to this case alone.
        configure(c.text);
        TEEC_Context context{};
        ASSERT_EQ(TEEC_InitializeContext(nullptr, &context), TEEC_SUCCESS);
        TEEC_Session session{};
        TEEC_Operation op;
        std::memset(&op, 0, sizeof op);
        op.paramTypes = c.operation_types;
        // Its value does not matter to the cases; its address serves as the connection data.
        const std::uint32_t group = 0;
        std::uint32_t origin = 0;
        const TEEC_Result res =
            TEEC_OpenSession(&context, &session, &c.uuid, c.login, c.connection_data ? &group : nullptr,
                             c.operation_types ? &op : nullptr, &origin);
        EXPECT_EQ(res, c.result) << c.what;
        EXPECT_EQ(origin, c.origin) << c.what;
        EXPECT_EQ(trace().open_sessions, res == TEEC_SUCCESS ? 1 : 0) << c.what;
        if (res == TEEC_SUCCESS)
            TEEC_CloseSession(&session);
        TEEC_FinalizeContext(&context);
        expect_all_released();
    }
}

// The context is finalized before use. The origin is API, which sets this refusal apart from those
// in open_cases, where the TEE or the application answers.
TEST_F(simulated_tee, OpenSessionNeedsALiveContext)
{
    configure("");
    TEEC_Context context{};
    ASSERT_EQ(TEEC_InitializeContext(nullptr, &context), TEEC_SUCCESS);
    TEEC_FinalizeContext(&context);
    TEEC_Session session{};
    std::uint32_t origin = 0;
    EXPECT_EQ(TEEC_OpenSession(&context, &session, &OTP_TA, TEEC_LOGIN_PUBLIC, nullptr, nullptr,
                               &origin),
              TEEC_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(origin, TEEC_ORIGIN_API);
}

TEST_F(simulated_tee_session, SecureBootAnswersValueA)
{
    ASSERT_EQ(open("secure_boot=0x1234\n"), TEEC_SUCCESS);
    TEEC_Operation op;
    // Clears value a and b as well: command 14 refuses a nonzero input, as invoke_cases shows. The
    // answer then overwrites the same a.
    std::memset(&op, 0, sizeof op);
    op.paramTypes = SECURE_BOOT_TYPES;
    std::uint32_t origin = 0;
    EXPECT_EQ(TEEC_InvokeCommand(&session_, 14, &op, &origin), TEEC_SUCCESS);
    EXPECT_EQ(op.params[0].value.a, 0x1234u);
    EXPECT_EQ(origin, TEEC_ORIGIN_TRUSTED_APP);
}

// Reads configured and unconfigured fields through one session, with each buffer exactly as long
// as its field.
TEST_F(simulated_tee_session, OtpReadFillsTheBufferInOrderAndPadsWithZeros)
{
    ASSERT_EQ(open("field.0=a1a2a3\nfield.1=01020304\n"), TEEC_SUCCESS);
    struct read_case {
        std::uint32_t field;
        std::vector<std::uint8_t> expected;
    };
    // Field 0 is configured with 3 of its 16 bytes, so 13 zeros follow them. Fields 5 and 123 are
    // not configured and read as zeros over their full widths of 1 and 16 bytes.
    const read_case reads[] = {
        {1, {1, 2, 3, 4}},
        {0, {0xA1, 0xA2, 0xA3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {5, {0}},
        {123, std::vector<std::uint8_t>(16, 0)},
    };
    for (const auto &r : reads) {
        // Filled with 0xEE so that the expected zeros must have been written by the command rather
        // than been there before.
        std::vector<std::uint8_t> buf(r.expected.size(), 0xEE);
        TEEC_Operation op;
        std::memset(&op, 0, sizeof op);
        op.paramTypes = OTP_OPERATE_TYPES;
        // The field number goes in b; a stays 0, which asks for a read. The case "otp write" sets
        // a to 1 and is refused.
        op.params[0].value.b = r.field;
        op.params[1].tmpref.buffer = buf.data();
        op.params[1].tmpref.size = buf.size();
        std::uint32_t origin = 0;
        EXPECT_EQ(TEEC_InvokeCommand(&session_, 4096, &op, &origin), TEEC_SUCCESS) << r.field;
        EXPECT_EQ(buf, r.expected) << r.field;
    }
}

// One command with its parameters and the result it must give, run on a fresh session.
struct invoke_case {
    const char *what;
    std::uint32_t command;
    std::uint32_t param_types;
    std::uint32_t a;
    std::uint32_t b;
    std::size_t buffer_size;  // 0: no buffer
    const char *text;
    TEEC_Result result;
};

// Each refusal departs from an accepted request in one respect: the types, the input value, the
// field number or the buffer. The buffer must match the field exactly, so for the 4-byte field 1
// both 3 and 16 bytes are refused. A configured failure affects its own command only, as the
// last-but-one case shows.
constexpr invoke_case invoke_cases[] = {
    {"secure boot", 14, SECURE_BOOT_TYPES, 0, 0, 0, "", TEEC_SUCCESS},
    {"secure boot as value input", 14, TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, 0, 0, 0), 0, 0, 0, "",
     TEEC_ERROR_BAD_PARAMETERS},
    {"secure boot with a second parameter", 14,
     TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_VALUE_INPUT, 0, 0), 0, 0, 0, "",
     TEEC_ERROR_BAD_PARAMETERS},
    {"secure boot with a nonzero input", 14, SECURE_BOOT_TYPES, 1, 0, 0, "",
     TEEC_ERROR_BAD_PARAMETERS},
    {"secure boot configured to fail", 14, SECURE_BOOT_TYPES, 0, 0, 0,
     "fail.invoke.14=0xFFFF000F", TEEC_ERROR_SECURITY},
    {"otp read", 4096, OTP_OPERATE_TYPES, 0, 1, 4, "", TEEC_SUCCESS},
    {"otp read as output memref", 4096,
     TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_OUTPUT, 0, 0), 0, 1, 4, "",
     TEEC_ERROR_BAD_PARAMETERS},
    {"otp read with the types swapped", 4096,
     TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INOUT, TEEC_VALUE_INPUT, 0, 0), 0, 1, 4, "",
     TEEC_ERROR_BAD_PARAMETERS},
    {"otp write", 4096, OTP_OPERATE_TYPES, 1, 1, 4, "", TEEC_ERROR_BAD_PARAMETERS},
    {"otp read of no field", 4096, OTP_OPERATE_TYPES, 0, 2, 16, "", TEEC_ERROR_BAD_PARAMETERS},
    {"otp read into a small buffer", 4096, OTP_OPERATE_TYPES, 0, 1, 3, "",
     TEEC_ERROR_BAD_PARAMETERS},
    {"otp read into a 16-byte buffer for a 4-byte field", 4096, OTP_OPERATE_TYPES, 0, 1, 16, "",
     TEEC_ERROR_BAD_PARAMETERS},
    {"otp read without a buffer", 4096, OTP_OPERATE_TYPES, 0, 1, 0, "",
     TEEC_ERROR_BAD_PARAMETERS},
    {"otp read configured to fail", 4096, OTP_OPERATE_TYPES, 0, 1, 4,
     "fail.invoke.4096=0xFFFF0000", TEEC_ERROR_GENERIC},
    {"otp failure leaves secure boot alone", 14, SECURE_BOOT_TYPES, 0, 0, 0,
     "fail.invoke.4096=0xFFFF0000", TEEC_SUCCESS},
    {"unknown command", 15, SECURE_BOOT_TYPES, 0, 0, 0, "", TEEC_ERROR_BAD_PARAMETERS},
};

TEST_F(simulated_tee, InvokeChecksEachCommand)
{
    for (const auto &c : invoke_cases) {
        configure(c.text);
        TEEC_Context context{};
        ASSERT_EQ(TEEC_InitializeContext(nullptr, &context), TEEC_SUCCESS) << c.what;
        TEEC_Session session{};
        std::uint32_t origin = 0;
        ASSERT_EQ(TEEC_OpenSession(&context, &session, &OTP_TA, TEEC_LOGIN_PUBLIC, nullptr,
                                   nullptr, &origin),
                  TEEC_SUCCESS)
            << c.what;
        // Eight spare bytes follow the size the command is told, so a write past the end lands in
        // memory the test owns and changes the 0xEE fill. They also keep the vector from being
        // empty when the case has no buffer.
        std::vector<std::uint8_t> buf(c.buffer_size + 8, 0xEE);
        TEEC_Operation op;
        std::memset(&op, 0, sizeof op);
        op.paramTypes = c.param_types;
        op.params[0].value.a = c.a;
        op.params[0].value.b = c.b;
        // Command 14 takes no buffer, so its second slot stays zeroed.
        if (c.command == 4096) {
            op.params[1].tmpref.buffer = c.buffer_size ? buf.data() : nullptr;
            op.params[1].tmpref.size = c.buffer_size;
        }
        EXPECT_EQ(TEEC_InvokeCommand(&session, c.command, &op, &origin), c.result) << c.what;
        // Refused commands report the application as origin too, since they reach it over an open
        // session; a closed session, tested below, reports API.
        EXPECT_EQ(origin, TEEC_ORIGIN_TRUSTED_APP) << c.what;
        // Nothing is written past the buffer it was given.
        for (std::size_t i = c.buffer_size; i < buf.size(); ++i)
            EXPECT_EQ(buf[i], 0xEE) << c.what << " byte " << i;
        TEEC_CloseSession(&session);
        TEEC_FinalizeContext(&context);
        expect_all_released();
    }
}

// The context is still open here, so the refusal is due to the session. It comes from the API
// layer, and the later finalize must still balance the counts.
TEST_F(simulated_tee, InvokeOnAClosedSessionIsRefused)
{
    configure("");
    TEEC_Context context{};
    ASSERT_EQ(TEEC_InitializeContext(nullptr, &context), TEEC_SUCCESS);
    TEEC_Session session{};
    std::uint32_t origin = 0;
    ASSERT_EQ(TEEC_OpenSession(&context, &session, &OTP_TA, TEEC_LOGIN_PUBLIC, nullptr, nullptr,
                               &origin),
              TEEC_SUCCESS);
    TEEC_CloseSession(&session);
    TEEC_Operation op;
    std::memset(&op, 0, sizeof op);
    op.paramTypes = SECURE_BOOT_TYPES;
    EXPECT_EQ(TEEC_InvokeCommand(&session, 14, &op, &origin), TEEC_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(origin, TEEC_ORIGIN_API);
    EXPECT_EQ(TEEC_InvokeCommand(&session, 14, nullptr, &origin), TEEC_ERROR_BAD_PARAMETERS);
    TEEC_FinalizeContext(&context);
    expect_all_released();
}

}  // namespace
