// Threat: the text of the simulated TEE's device file, written by scenarios and by hand: every
// text is either read whole into a configuration or refused with the number of a line it has,
// and a configuration written back as text reads as the same configuration.
// Input: the device file's text.
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "teec_sim.h"

namespace {

std::string as_text(const teec_sim_config &config)
{
    std::string text;
    char line[128];
    std::snprintf(line, sizeof line, "secure_boot=%u\n", config.secure_boot);
    text += line;
    std::snprintf(line, sizeof line, "fail.initialize=0x%x\nfail.open=%u\n",
                  config.fail_initialize, config.fail_open);
    text += line;
    std::snprintf(line, sizeof line, "  fail.invoke.14 = %u # comment\r\nfail.invoke.4096=0X%X\n",
                  config.fail_invoke_14, config.fail_invoke_4096);
    text += line;
    for (const auto &[field, bytes] : config.fields) {
        text += "field." + std::to_string(field) + "=";
        for (const std::uint8_t b : bytes) {
            std::snprintf(line, sizeof line, "%02x", b);
            text += line;
        }
        text += "\n";
    }
    return text;
}

bool same(const teec_sim_config &a, const teec_sim_config &b)
{
    return a.secure_boot == b.secure_boot && a.fields == b.fields &&
           a.fail_initialize == b.fail_initialize && a.fail_open == b.fail_open &&
           a.fail_invoke_14 == b.fail_invoke_14 && a.fail_invoke_4096 == b.fail_invoke_4096;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    teec_sim_config config;
    config.secure_boot = 0x5A5A;
    int bad_line = 0;
    const TEEC_Result result = teec_sim_parse(text, config, &bad_line);
    if (result != TEEC_SUCCESS) {
        FUZZ_CHECK(result == TEEC_ERROR_BAD_FORMAT);
        std::size_t lines = 1;
        for (const char c : text)
            lines += c == '\n' ? 1 : 0;
        FUZZ_CHECK(bad_line >= 1 && static_cast<std::size_t>(bad_line) <= lines);
        FUZZ_CHECK(config.secure_boot == 0x5A5A && config.fields.empty());
        return 0;
    }
    for (const auto &[field, bytes] : config.fields)
        FUZZ_CHECK(!bytes.empty() && bytes.size() <= teec_sim_field_width(field));

    teec_sim_config again;
    FUZZ_CHECK(teec_sim_parse(as_text(config), again, nullptr) == TEEC_SUCCESS);
    FUZZ_CHECK(same(config, again));
    return 0;
}
