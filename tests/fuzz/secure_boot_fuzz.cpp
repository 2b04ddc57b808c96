// Threat: the boot code in a package (its secure-boot word at the family's offset) and the
// secure world's answers (the secure-boot state, OTP fields): a package may carry any file, and
// a TEE may answer anything; nothing may be read or written outside the buffers, and a boot code
// passes only with the OTP value in its word.
// Input: the family id, an installer OTP id, the TEE device text's length (two bytes), that
// text, then the boot code.
#include <algorithm>
#include <array>
#include <vector>

#include "fuzz_support.h"
#include "ksv_common/otp.h"
#include "main/sanity_check.h"
#include "tee_client/tee_client.h"
#include "teec_sim.h"

namespace {

constexpr std::uint8_t CANARY = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size};
    const int chip_type = in.byte() % 12;
    const int otp_id = static_cast<int>(in.byte() % 64);
    const std::size_t text_length = in.byte() | std::size_t{in.byte()} << 8;
    const std::string_view tee_text = in.bytes(text_length);
    const std::string_view boot_code = in.rest();

    const std::string tee = fuzz_write_file(fuzz_dir() / "tee0", tee_text);
    teec_sim_set_device_path(tee.c_str());
    teec_sim_config config;
    const bool configured = teec_sim_parse(tee_text, config, nullptr) == TEEC_SUCCESS &&
                            config.fail_initialize == TEEC_SUCCESS &&
                            config.fail_open == TEEC_SUCCESS;

    // The secure-boot state: the TEE's byte, or the code of the call that failed.
    const std::int32_t secure_boot = ksv_get_secure_boot();
    if (configured && config.fail_invoke_14 == TEEC_SUCCESS)
        FUZZ_CHECK(secure_boot == static_cast<std::int32_t>(config.secure_boot & 0xFF));
    else
        FUZZ_CHECK(secure_boot != 0);

    // An OTP field: its length, its bytes then zeros, nothing past it; an id outside the table
    // reads nothing.
    std::vector<std::uint8_t> otp(OTP_DEFAULT_LENGTH + 8, CANARY);
    int length = -7;
    const int read = ksv_otp_read(otp_id, otp.data(), &length);
    const bool field_ok = otp_id < OTP_ID_COUNT && configured &&
                          config.fail_invoke_4096 == TEEC_SUCCESS;
    FUZZ_CHECK(read == (field_ok ? 0 : -1));
    if (read != 0) {
        FUZZ_CHECK(length == -7);
    } else {
        FUZZ_CHECK(length == otp_field_length(otp_id));
        const auto it = config.fields.find(otp_field_map[static_cast<std::size_t>(otp_id)]);
        for (std::size_t i = 0; i < otp.size(); ++i) {
            std::uint8_t expected = CANARY;
            if (i < static_cast<std::size_t>(length))
                expected = it != config.fields.end() && i < it->second.size() ? it->second[i] : 0;
            FUZZ_CHECK(otp[i] == expected);
        }
    }

    // The boot code's word at the family's offset; bytes past the file's end stay as they were.
    const long offset = boot_code_value_offset(chip_type);
    if (offset < 0) {
        FUZZ_CHECK(chip_type > 8);
        return 0;
    }
    FUZZ_CHECK(offset == (chip_type == 8 ? 0x270 : 0x2F0));
    const std::string boot = fuzz_write_file(fuzz_dir() / "boot_emmc.bind.bin", boot_code);
    boot_code_value value;
    value.fill(CANARY);
    FUZZ_CHECK(read_boot_code_value(boot.c_str(), offset, value) == 0);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::size_t at = static_cast<std::size_t>(offset) + i;
        const bool from_file = i < BOOT_CODE_VALUE_SIZE && at < boot_code.size();
        FUZZ_CHECK(value[i] == (from_file ? static_cast<std::uint8_t>(boot_code[at]) : CANARY));
    }

    // The comparison: the first four bytes of the TEE's field against the word.
    otp_buffer field{};
    std::copy_n(otp.begin(), OTP_DEFAULT_LENGTH, field.begin());
    bool same = true;
    for (std::size_t i = 0; i < BOOT_CODE_VALUE_SIZE; ++i)
        same = same && field[i] == value[i];
    FUZZ_CHECK(boot_code_matches_otp(field, value) == same);
    return 0;
}
