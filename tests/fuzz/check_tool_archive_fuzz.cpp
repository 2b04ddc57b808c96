// Threat: a tool archive cut in transfer or built wrongly, read by fwinst-check, which must
// give a verdict and never crash, whatever the archive claims about its members.
// Input: the tool archive's bytes.
#include "fuzz_support.h"
#include "fwinst_check/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const std::string path = fuzz_write_file(fuzz_dir() / "tools.tar", bytes);
    const tool_archive tools = read_tool_archive(path.c_str());
    FUZZ_CHECK(tools.opened);
    FUZZ_CHECK(tools.empty == (size == 0));
    FUZZ_CHECK(tools.boot_code_head.size() <= BOOT_CODE_HEAD);
    if (tools.bmap.present) {
        std::uint64_t bytes = 0;
        const bool whole = read_tool_member(path.c_str(), tools.bmap.index, [&](std::string_view piece) {
            bytes += piece.size();
            return true;
        });
        FUZZ_CHECK(bytes <= size);
        if (tools.readable)
            FUZZ_CHECK(whole && bytes == tools.bmap.size);
    }
    if (!tools.readable)
        FUZZ_CHECK(!tools.error.empty());
    std::vector<std::string> names;
    std::string error;
    std::uint64_t end = 0;
    if (list_tar_region(path.c_str(), 0, size, names, error, end))
        FUZZ_CHECK(end <= size);
    return 0;
}
