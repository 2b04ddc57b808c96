// Threat: the two factory copies on the eMMC after a cut write, a worn card or an image that
// carried its own: the selection must never take a copy that fails the trailer test, and must
// take the newer of two good ones across the wrap of the sequence number.
// Input: the partition's start and half size (bounded), then the device's bytes.
#include <algorithm>

#include "fuzz_support.h"
#include "ksv_factory/factory.h"

namespace {

// A copy at `base` as the format defines it: the name test and the trailer at its tarsize,
// which lies past the header.
bool copy_ok(std::string_view device, std::uint32_t base)
{
    if (device.size() < FACTORY_HEADER_SIZE || base > device.size() - FACTORY_HEADER_SIZE)
        return false;
    const std::string_view header = device.substr(base, FACTORY_HEADER_SIZE);
    if (!header.starts_with(FACTORY_NAME_PREFIX))
        return false;
    std::uint32_t tarsize = 0;
    for (std::size_t i = 0; i < 4; ++i)
        tarsize |= std::uint32_t{static_cast<std::uint8_t>(header[FACTORY_TARSIZE_OFFSET + i])}
                   << (8 * i);
    if (tarsize < FACTORY_HEADER_SIZE)
        return false;
    const std::uint32_t at = base + tarsize;  // 32-bit offsets, as on the board
    if (at > device.size() || device.size() - at < FACTORY_HEADER_SIZE)
        return false;
    return device.substr(at, FACTORY_HEADER_SIZE) == header;
}

std::uint32_t seq_at(std::string_view device, std::uint32_t base)
{
    std::uint32_t seq = 0;
    for (std::size_t i = 0; i < 4; ++i)
        seq |= std::uint32_t{static_cast<std::uint8_t>(device[base + FACTORY_SEQ_OFFSET + i])}
               << (8 * i);
    return seq;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size};
    const std::uint32_t start = in.le32() % 4096;
    const std::uint32_t half = in.le32() % 65536;
    const std::string_view device = in.rest();
    const std::string path = fuzz_write_file(fuzz_dir() / "mmcblk0", device);

    factory_store = factory_state{};
    factory_store.gfactory_start = start;
    factory_store.gfactory_block_size = half;
    factory_store.gfactory_size = half;
    FUZZ_CHECK(factory_find_latest_update(path.c_str()) == 0);

    const std::array<std::uint32_t, 2> bases = {start, start + half};
    const unsigned expected_ok =
        (copy_ok(device, bases[0]) ? 1u : 0u) | (copy_ok(device, bases[1]) ? 2u : 0u);
    FUZZ_CHECK(factory_store.pp_ok == expected_ok);
    const std::uint8_t pick = factory_store.current_pp;
    if (expected_ok == 0) {
        FUZZ_CHECK(pick == FACTORY_NO_COPY);
        return 0;
    }
    FUZZ_CHECK(pick < 2 && (expected_ok >> pick & 1u) != 0);
    FUZZ_CHECK(factory_store.seq_num == seq_at(device, bases[pick]));
    if (expected_ok == 3) {
        // The larger number is the newer one unless the two lie further apart than the wrap
        // limit, where the smaller one has wrapped past 2^32.
        const std::uint32_t picked = factory_store.seq_num;
        const std::uint32_t other = seq_at(device, bases[1 - pick]);
        if (other > picked)
            FUZZ_CHECK(other - picked > FACTORY_SEQ_WRAP_LIMIT);
        if (other < picked)
            FUZZ_CHECK(picked - other <= FACTORY_SEQ_WRAP_LIMIT);
        // The rule does not depend on which half holds which copy.
        if (other != picked)
            FUZZ_CHECK(factory_pick_copy(3, other, picked) == 1);
    }
    return 0;
}
