// A TEE client library in process: contexts and sessions over a simulated OTP trusted
// application, configured by the text of the TEE device file.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tee_client_api.h"
#include "teec_sim.h"

// Names this layer inside every program linked with it, however it is packaged: the
// installer's banner and its install step look for it. Never in a board's own library.
extern "C" const char ksv_teec_simulated[] = "KSV-SIMULATED-TEE-CLIENT: a test build, not for a board";

namespace {

constexpr const char *DEFAULT_DEVICE = "/dev/tee0";

// Must equal the UUID the client in tee_client.cpp opens, otherwise TEEC_OpenSession answers
// TEEC_ERROR_ITEM_NOT_FOUND.
constexpr TEEC_UUID OTP_TA_UUID = {
    0x58DE24E9, 0x0E49, 0x4099, {0x9D, 0xD4, 0x65, 0x6D, 0x8D, 0x56, 0x2A, 0x71}};

constexpr std::uint32_t CMD_SECURE_BOOT = 14;
// 0x1000 is 4096 in decimal, the number used in the key "fail.invoke.4096".
constexpr std::uint32_t CMD_OTP_OPERATE = 0x1000;
constexpr std::uint32_t OTP_OP_READ = 0;

// The commands compare the whole paramTypes word with these constants, so a wrong type in one of
// the four slots, even an unused one, is refused.
constexpr std::uint32_t SECURE_BOOT_TYPES =
    TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
constexpr std::uint32_t OTP_OPERATE_TYPES =
    TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_INOUT, TEEC_NONE, TEEC_NONE);

// The fields of the OTP application in its own numbering.
constexpr std::array<std::uint8_t, 58> TA_FIELDS = {
    5,   88,  103, 52,  53,  3,   104, 105, 106, 107, 108, 1,   47,  48,  49,
    50,  51,  109, 110, 111, 70,  112, 7,   113, 114, 17,  8,   9,   10,  11,
    12,  13,  115, 25,  26,  18,  4,   32,  27,  116, 14,  15,  117, 0,   34,
    16,  118, 102, 38,  37,  42,  119, 83,  120, 121, 87,  122, 123};
constexpr std::uint32_t FIELD_SECURE_BOOT_SW = 5;  // 2 bits
constexpr std::uint32_t FIELD_TEEOS_SG_ID = 1;     // 32 bits
constexpr std::size_t FIELD_DEFAULT_WIDTH = 16;

struct file_closer {
    void operator()(std::FILE *stream) const { std::fclose(stream); }
};

// Contexts and sessions draw their handles from one counter that is raised before use. The first
// handle is 1, so a zeroed TEEC_Context or TEEC_Session matches no entry. Each context holds its
// own configuration, so editing the device file later does not change a context already open.
struct sim_state {
    std::string device = DEFAULT_DEVICE;
    std::uint32_t next_handle = 0;
    std::map<std::uint32_t, teec_sim_config> contexts;  // context handle -> its configuration
    std::map<std::uint32_t, std::uint32_t> sessions;    // session handle -> context handle
    teec_sim_trace trace;
};

// The TEEC calls, the trace and the device path share this one object, built on first use. No lock
// guards it, so calls must come from one thread at a time.
sim_state &state()
{
    static sim_state s;
    return s;
}

std::string_view trim(std::string_view s)
{
    // Stripping '\r' lets text with CRLF line ends parse, since lines are split at '\n' alone.
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Decimal or 0x-prefixed hexadecimal, within 32 bits.
bool parse_number(std::string_view text, std::uint32_t &out)
{
    unsigned base = 10;
    // A bare "0x" is too short for the prefix, stays decimal and is rejected at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return false;
    // 64 bits leave room for one more digit after any value that passed the limit below. For
    // 4294967296, nine digits give 429496729, and the tenth makes 4294967296, one above
    // 0xFFFFFFFF, so it is rejected instead of wrapping to 0.
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        value = value * base + digit;
        if (value > 0xFFFFFFFFu)
            return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Takes two digits per byte in either case and no 0x prefix: "a5FF" becomes 0xA5, 0xFF. Empty text
// and an odd number of digits are refused. After a failure `out` may hold the bytes read so far,
// so the caller must drop it.
bool parse_hex_bytes(std::string_view text, std::vector<std::uint8_t> &out)
{
    if (text.empty() || text.size() % 2 != 0)
        return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return true;
}

// Handles one trimmed, non-empty line of the form key=value, split at the first '='. Keys are
// case-sensitive, and an unknown one makes the line unreadable, so a misspelt setting is reported
// rather than ignored.
bool parse_line(std::string_view line, teec_sim_config &config)
{
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));

    constexpr std::string_view field_prefix = "field.";
    if (key.starts_with(field_prefix)) {
        std::uint32_t field;
        std::vector<std::uint8_t> bytes;
        if (!parse_number(key.substr(field_prefix.size()), field) ||
            !parse_hex_bytes(value, bytes))
            return false;
        // Bytes may be fewer than the field's width but not more; otp_operate_command relies on
        // this bound when it copies them into the caller's buffer.
        const std::size_t width = teec_sim_field_width(field);
        if (width == 0 || bytes.size() > width)
            return false;
        // A later line for the same field replaces the earlier one, and "field.1" and "field.0x1"
        // name the same field.
        config.fields[field] = std::move(bytes);
        return true;
    }

    // The remaining keys all take a number. For the fail.* keys it is the result code the call
    // will return, and 0, which is TEEC_SUCCESS, means no failure.
    std::uint32_t number;
    if (!parse_number(value, number))
        return false;
    if (key == "secure_boot")
        config.secure_boot = number;
    else if (key == "fail.initialize")
        config.fail_initialize = number;
    else if (key == "fail.open")
        config.fail_open = number;
    else if (key == "fail.invoke.14")
        config.fail_invoke_14 = number;
    else if (key == "fail.invoke.4096")
        config.fail_invoke_4096 = number;
    else
        return false;
    return true;
}

// fread returns 0 both at the end and on an error, so ferror decides the result. An empty file is
// a success with empty text, which parses to the default configuration.
bool read_device(const std::string &path, std::string &text)
{
    const std::unique_ptr<std::FILE, file_closer> stream(std::fopen(path.c_str(), "rb"));
    if (!stream)
        return false;
    std::array<char, 4096> chunk;
    std::size_t n;
    text.clear();
    while ((n = std::fread(chunk.data(), 1, chunk.size(), stream.get())) > 0)
        text.append(chunk.data(), n);
    return !std::ferror(stream.get());
}

bool same_uuid(const TEEC_UUID &a, const TEEC_UUID &b)
{
    return a.timeLow == b.timeLow && a.timeMid == b.timeMid &&
           a.timeHiAndVersion == b.timeHiAndVersion &&
           std::equal(std::begin(a.clockSeqAndNode), std::end(a.clockSeqAndNode),
                      std::begin(b.clockSeqAndNode));
}

void set_origin(std::uint32_t *origin, std::uint32_t value)
{
    if (origin)
        *origin = value;
}

// The parameters are checked before the configured failure, so a malformed call gets
// TEEC_ERROR_BAD_PARAMETERS even when fail.invoke.14 is set. Both input values must be zero.
TEEC_Result secure_boot_command(const teec_sim_config &config, TEEC_Operation &op)
{
    TEEC_Value &value = op.params[0].value;
    if (op.paramTypes != SECURE_BOOT_TYPES || value.a != 0 || value.b != 0)
        return TEEC_ERROR_BAD_PARAMETERS;
    if (config.fail_invoke_14 != TEEC_SUCCESS)
        return config.fail_invoke_14;
    // The configured number is returned in full; ksv_get_secure_boot keeps its low byte, so 0x1234
    // reaches its caller as 0x34.
    value.a = config.secure_boot;
    return TEEC_SUCCESS;
}

TEEC_Result otp_operate_command(const teec_sim_config &config, TEEC_Operation &op)
{
    const TEEC_Value &value = op.params[0].value;
    const TEEC_TempMemoryReference &ref = op.params[1].tmpref;
    if (op.paramTypes != OTP_OPERATE_TYPES || value.a != OTP_OP_READ)
        return TEEC_ERROR_BAD_PARAMETERS;
    const std::size_t width = teec_sim_field_width(value.b);
    // The buffer size must equal the width exactly: field 1 is read with 4 bytes, and 3 or 16 are
    // refused.
    if (width == 0 || ref.buffer == nullptr || ref.size != width)
        return TEEC_ERROR_BAD_PARAMETERS;
    if (config.fail_invoke_4096 != TEEC_SUCCESS)
        return config.fail_invoke_4096;
    auto *out = static_cast<std::uint8_t *>(ref.buffer);
    // Clearing first keeps the caller's old bytes out of the answer. With "field.1=A1B2" the four
    // bytes become A1 B2 00 00, and a field that is not configured reads as zeros.
    std::fill(out, out + width, std::uint8_t{0});
    if (const auto it = config.fields.find(value.b); it != config.fields.end())
        std::copy(it->second.begin(), it->second.end(), out);
    return TEEC_SUCCESS;
}

}  // namespace

// Works on a separate object and moves it over at the end, so `config` is unchanged when a line is
// bad.
TEEC_Result teec_sim_parse(std::string_view text, teec_sim_config &config, int *bad_line)
{
    teec_sim_config parsed;
    int number = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so the number matches the text: in
        // "# a", an empty line, then "secure_boot=z", the bad line is 3.
        ++number;
        const auto end = text.find('\n');
        // On a last line without '\n', `end` is npos and substr takes the rest; the next statement
        // then empties `text`, which ends the loop.
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (const auto hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = trim(line);
        if (line.empty())
            continue;
        if (!parse_line(line, parsed)) {
            if (bad_line)
                *bad_line = number;
            return TEEC_ERROR_BAD_FORMAT;
        }
    }
    config = std::move(parsed);
    return TEEC_SUCCESS;
}

// The list is searched first because 0 is itself a valid field number, while 2 and 6 are not in
// it. The result counts bytes, so the 2-bit field takes 1 and the 32-bit field 4.
std::size_t teec_sim_field_width(std::uint32_t field)
{
    if (std::find(TA_FIELDS.begin(), TA_FIELDS.end(), field) == TA_FIELDS.end())
        return 0;
    if (field == FIELD_SECURE_BOOT_SW)
        return 1;
    if (field == FIELD_TEEOS_SG_ID)
        return 4;
    return FIELD_DEFAULT_WIDTH;
}

const teec_sim_trace &teec_sim_get_trace()
{
    return state().trace;
}

void teec_sim_reset_trace()
{
    sim_state &s = state();
    s.trace = teec_sim_trace{};
    // Contexts and sessions still open survive the reset. Taking the counts from the maps keeps
    // them from going below zero when those handles are released later.
    s.trace.open_contexts = static_cast<int>(s.contexts.size());
    s.trace.open_sessions = static_cast<int>(s.sessions.size());
}

// Takes effect at the next TEEC_InitializeContext, which reads the file anew on each call that
// names no TEE.
void teec_sim_set_device_path(const char *path)
{
    state().device = path ? path : DEFAULT_DEVICE;
}

extern "C" {

TEEC_Result TEEC_InitializeContext(const char *name, TEEC_Context *context)
{
    sim_state &s = state();
    // The call is counted before the checks, so refused calls appear in the trace too.
    ++s.trace.initialize;
    if (context == nullptr)
        return TEEC_ERROR_BAD_PARAMETERS;
    if (name != nullptr)
        return TEEC_ERROR_ITEM_NOT_FOUND;  // only the default TEE exists
    std::string text;
    if (!read_device(s.device, text))
        return TEEC_ERROR_ITEM_NOT_FOUND;
    teec_sim_config config;
    if (teec_sim_parse(text, config, nullptr) != TEEC_SUCCESS)
        return TEEC_ERROR_BAD_FORMAT;
    if (config.fail_initialize != TEEC_SUCCESS)
        return config.fail_initialize;
    // The handle is written only once nothing can fail any more; after an error the caller's
    // context is as it was.
    context->imp = ++s.next_handle;
    s.contexts.emplace(context->imp, std::move(config));
    ++s.trace.open_contexts;
    return TEEC_SUCCESS;
}

void TEEC_FinalizeContext(TEEC_Context *context)
{
    sim_state &s = state();
    ++s.trace.finalize;
    // The function returns nothing, so a wrong release shows up only in the trace. Sessions of the
    // context are not closed here and stay in their map.
    if (context == nullptr || s.contexts.erase(context->imp) == 0) {
        ++s.trace.bad_releases;
        return;
    }
    --s.trace.open_contexts;
}

// The origin moves forward with the checks and tells who refused: API for bad pointers or an
// unknown context, TEE for a wrong UUID, login or operation, and the trusted application for a
// configured fail.open.
TEEC_Result TEEC_OpenSession(TEEC_Context *context, TEEC_Session *session,
                             const TEEC_UUID *destination, uint32_t connectionMethod,
                             const void *connectionData, TEEC_Operation *operation,
                             uint32_t *returnOrigin)
{
    sim_state &s = state();
    ++s.trace.open;
    set_origin(returnOrigin, TEEC_ORIGIN_API);
    if (context == nullptr || session == nullptr || destination == nullptr)
        return TEEC_ERROR_BAD_PARAMETERS;
    const auto ctx = s.contexts.find(context->imp);
    if (ctx == s.contexts.end())
        return TEEC_ERROR_BAD_PARAMETERS;

    set_origin(returnOrigin, TEEC_ORIGIN_TEE);
    if (!same_uuid(*destination, OTP_TA_UUID))
        return TEEC_ERROR_ITEM_NOT_FOUND;
    if (connectionMethod != TEEC_LOGIN_PUBLIC || connectionData != nullptr)
        return TEEC_ERROR_BAD_PARAMETERS;
    if (operation != nullptr && operation->paramTypes != 0)
        return TEEC_ERROR_BAD_PARAMETERS;

    set_origin(returnOrigin, TEEC_ORIGIN_TRUSTED_APP);
    if (ctx->second.fail_open != TEEC_SUCCESS)
        return ctx->second.fail_open;
    session->imp = ++s.next_handle;
    session->context_imp = context->imp;
    s.sessions.emplace(session->imp, context->imp);
    ++s.trace.open_sessions;
    return TEEC_SUCCESS;
}

void TEEC_CloseSession(TEEC_Session *session)
{
    sim_state &s = state();
    ++s.trace.close;
    // Looks at the session's own entry alone, so a session can still be closed after its context
    // was finalised.
    if (session == nullptr || s.sessions.erase(session->imp) == 0) {
        ++s.trace.bad_releases;
        return;
    }
    --s.trace.open_sessions;
}

TEEC_Result TEEC_InvokeCommand(TEEC_Session *session, uint32_t commandID,
                               TEEC_Operation *operation, uint32_t *returnOrigin)
{
    sim_state &s = state();
    ++s.trace.invoke;
    s.trace.last_command = commandID;
    // Recorded before the command runs, so last_value_a holds what the caller sent, not the answer
    // written over it. With a null operation these fields keep the values of an earlier call.
    if (operation) {
        s.trace.last_param_types = operation->paramTypes;
        s.trace.last_value_a = operation->params[0].value.a;
        s.trace.last_value_b = operation->params[0].value.b;
        s.trace.last_buffer_size = operation->params[1].tmpref.size;
    }

    set_origin(returnOrigin, TEEC_ORIGIN_API);
    if (session == nullptr)
        return TEEC_ERROR_BAD_PARAMETERS;
    const auto owner = s.sessions.find(session->imp);
    if (owner == s.sessions.end())
        return TEEC_ERROR_BAD_PARAMETERS;
    // Fails when the context was finalised while its session was still open, which is why the
    // result is a bad state and not bad parameters.
    const auto ctx = s.contexts.find(owner->second);
    if (ctx == s.contexts.end())
        return TEEC_ERROR_BAD_STATE;

    set_origin(returnOrigin, TEEC_ORIGIN_TRUSTED_APP);
    if (operation == nullptr)
        return TEEC_ERROR_BAD_PARAMETERS;
    switch (commandID) {
    case CMD_SECURE_BOOT: return secure_boot_command(ctx->second, *operation);
    case CMD_OTP_OPERATE: return otp_operate_command(ctx->second, *operation);
    default: return TEEC_ERROR_BAD_PARAMETERS;
    }
}

}  // extern "C"
