#include "tee_client/tee_client.h"

#include <tee_client_api.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr TEEC_UUID OTP_TA_UUID = {
    0x58DE24E9, 0x0E49, 0x4099, {0x9D, 0xD4, 0x65, 0x6D, 0x8D, 0x56, 0x2A, 0x71}};

constexpr std::uint32_t CMD_SECURE_BOOT = 14;
constexpr std::uint32_t CMD_OTP_OPERATE = 0x1000;

// A context that is released when it goes out of scope, if it was initialised.
struct tee_context {
    TEEC_Context handle{};
    bool initialized = false;

    tee_context() = default;
    tee_context(const tee_context &) = delete;
    tee_context &operator=(const tee_context &) = delete;
    ~tee_context()
    {
        if (initialized)
            TEEC_FinalizeContext(&handle);
    }
};

// A session that is closed when it goes out of scope, if it was opened.
struct tee_session {
    TEEC_Session handle{};
    bool opened = false;

    tee_session() = default;
    tee_session(const tee_session &) = delete;
    tee_session &operator=(const tee_session &) = delete;
    ~tee_session()
    {
        if (opened)
            TEEC_CloseSession(&handle);
    }
};

// One query: context, session on the OTP application, one command, then both released.
// The result of the first call that failed, or TEEC_SUCCESS.
TEEC_Result otp_ta_invoke(std::uint32_t command_id, TEEC_Operation &op)
{
    const TEEC_UUID uuid = OTP_TA_UUID;
    tee_context context;
    TEEC_Result res = TEEC_InitializeContext(nullptr, &context.handle);
    if (res != TEEC_SUCCESS) {
        std::printf("TEEC_InitializeContext failed with code 0x%x", res);
        return res;
    }
    context.initialized = true;  // cppcheck-suppress unreadVariable ; read by its destructor

    tee_session session;
    std::uint32_t origin = 0;
    res = TEEC_OpenSession(&context.handle, &session.handle, &uuid, TEEC_LOGIN_PUBLIC, nullptr,
                           nullptr, &origin);
    if (res != TEEC_SUCCESS) {
        std::printf("TEEC_Opensession failed with code 0x%x origin 0x%x", res, origin);
        return res;
    }
    session.opened = true;  // cppcheck-suppress unreadVariable ; read by its destructor

    res = TEEC_InvokeCommand(&session.handle, command_id, &op, &origin);
    if (res != TEEC_SUCCESS)
        std::printf("TEEC_InvokeCommand failed with code 0x%x origin 0x%x", res, origin);
    return res;
}

}  // namespace

std::int32_t ksv_get_secure_boot()
{
    TEEC_Operation op;
    std::memset(&op, 0, sizeof op);
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    op.params[0].value.a = 0;
    op.params[0].value.b = 0;
    const TEEC_Result res = otp_ta_invoke(CMD_SECURE_BOOT, op);
    if (res != TEEC_SUCCESS)
        return static_cast<std::int32_t>(res);
    op.params[0].value.a &= 0xFF;
    std::printf("after, op.params[0].value.a: 0x%x \n", op.params[0].value.a);
    return static_cast<std::int32_t>(op.params[0].value.a);
}

int ksv_tee_otp_operate(std::uint32_t op_code, std::uint32_t field, std::uint8_t *buf,
                        std::uint32_t len)
{
    TEEC_Operation op;
    std::memset(&op, 0, sizeof op);
    op.paramTypes =
        TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_INOUT, TEEC_NONE, TEEC_NONE);
    op.params[0].value.a = op_code;
    op.params[0].value.b = field;
    op.params[1].tmpref.buffer = buf;
    op.params[1].tmpref.size = len;
    return otp_ta_invoke(CMD_OTP_OPERATE, op) == TEEC_SUCCESS ? 0 : -1;
}

// Defined by the project's simulated layer only; a board's library leaves it null.
extern "C" const char ksv_teec_simulated[] __attribute__((weak));

bool ksv_tee_client_simulated()
{
    // A weak symbol is null when no library defines it. cppcheck takes the array as always there.
    // cppcheck-suppress knownConditionTrueFalse
    return ksv_teec_simulated != nullptr;
}
