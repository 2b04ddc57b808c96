// SHA-256 of byte ranges: tells whether two areas hold the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using sha256_digest = std::array<std::uint8_t, 32>;

struct sha256_state {
    std::array<std::uint32_t, 8> h;
    std::array<std::uint8_t, 64> block;
    std::size_t block_used;
    std::uint64_t length;
};

sha256_state sha256_begin();
void sha256_add(sha256_state &state, const void *data, std::size_t size);
sha256_digest sha256_end(sha256_state &state);
