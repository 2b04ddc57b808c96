// Controls and records of the simulated TEE, for tests. The installer itself uses only
// tee_client_api.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "tee_client_api.h"

// What the text of the TEE device file configures.
struct teec_sim_config {
    std::uint32_t secure_boot = 0;                                // value.a of command 14
    std::map<std::uint32_t, std::vector<std::uint8_t>> fields;  // field number -> bytes
    TEEC_Result fail_initialize = TEEC_SUCCESS;
    TEEC_Result fail_open = TEEC_SUCCESS;
    TEEC_Result fail_invoke_14 = TEEC_SUCCESS;
    TEEC_Result fail_invoke_4096 = TEEC_SUCCESS;
};

// Parses the device file text into `config`. TEEC_SUCCESS, or TEEC_ERROR_BAD_FORMAT with the
// 1-based number of the first unreadable line in `bad_line` (when not null).
TEEC_Result teec_sim_parse(std::string_view text, teec_sim_config &config, int *bad_line);

// Width in bytes of a field of the OTP application, 0 for a field it does not have.
std::size_t teec_sim_field_width(std::uint32_t field);

// Calls the simulated TEE has seen since the last reset, and what the last command carried.
struct teec_sim_trace {
    unsigned initialize = 0;
    unsigned finalize = 0;
    unsigned open = 0;
    unsigned close = 0;
    unsigned invoke = 0;
    int open_contexts = 0;     // initialised and not yet finalised
    int open_sessions = 0;     // opened and not yet closed
    unsigned bad_releases = 0; // finalise or close of a handle that was not open
    std::uint32_t last_command = 0;
    std::uint32_t last_param_types = 0;
    std::uint32_t last_value_a = 0;
    std::uint32_t last_value_b = 0;
    std::size_t last_buffer_size = 0;
};

const teec_sim_trace &teec_sim_get_trace();
void teec_sim_reset_trace();

// Device file that TEEC_InitializeContext reads; null restores "/dev/tee0".
void teec_sim_set_device_path(const char *path);
