/*
 * Assembles command lines as text; nothing is executed here. Paths pass through shell_word before
 * they are formatted in, so that each stays one word for the shell. The exception is
 * force_ro_node, which returns a plain path that force_ro_command quotes later. The dd variants
 * share one builder and differ only in their conv list.
 */
#include "ksv_common/shell_tools.h"

#include "ksv_common/chip.h"
#include "ksv_common/command.h"

namespace {

// With bs 512, count 8 and seek 34, the line ends in "bs=512 count=8 seek=34", followed by any
// conv list.
std::string dd_line(std::string_view in, std::string_view out, const dd_blocks &blocks,
                    const char *conv)
{
    std::string line = format_text("dd if=%s of=%s bs=%u", shell_word(in).c_str(),
                                   shell_word(out).c_str(), blocks.bs);
    // Presence decides, not the value: a count of 0 is still written out, while an absent one lets
    // dd copy to the end of its input.
    if (blocks.count)
        line += format_text(" count=%u", *blocks.count);
    if (blocks.skip)
        line += format_text(" skip=%u", *blocks.skip);
    if (blocks.seek)
        line += format_text(" seek=%u", *blocks.seek);
    if (conv)
        line += format_text(" conv=%s", conv);
    return line;
}

}  // namespace

std::string tar_extract_member_command(std::string_view archive, std::string_view dir,
                                       std::string_view member)
{
    return format_text("tar xvf %s -C %s %s", shell_word(archive).c_str(), shell_word(dir).c_str(),
                       shell_word(member).c_str());
}

std::string tar_unpack_fresh_command(std::string_view archive, std::string_view dir,
                                     std::string_view member)
{
    const std::string to = shell_word(dir);
    // Semicolons run each step whatever the previous one returned, so the exit status of the line
    // is that of tar. Everything already in `dir` is deleted first.
    std::string line = format_text("rm -rf %s;mkdir -p %s;tar -xf %s -C %s/", to.c_str(),
                                   to.c_str(), shell_word(archive).c_str(), to.c_str());
    if (!member.empty())
        line += " " + shell_word(member);
    return line;
}

// Without the rm of the fresh variant, files already in `dir` stay unless the archive replaces
// them.
std::string tar_unpack_command(std::string_view archive, std::string_view dir)
{
    const std::string to = shell_word(dir);
    return format_text("mkdir -p %s;tar xvf %s -C %s", to.c_str(), shell_word(archive).c_str(),
                       to.c_str());
}

std::string tar_list_command(std::string_view archive)
{
    return format_text("tar -tf %s", shell_word(archive).c_str());
}

std::string dd_read_command(std::string_view in, std::string_view out, const dd_blocks &blocks)
{
    return dd_line(in, out, blocks, nullptr);
}

std::string dd_write_command(std::string_view in, std::string_view device, const dd_blocks &blocks)
{
    return dd_line(in, device, blocks, "notrunc,fsync");
}

std::string dd_write_padded_command(std::string_view in, std::string_view device,
                                    const dd_blocks &blocks)
{
    // Here sync pads every short input block up to `bs`: 1000 bytes with bs 512 become 1024
    // written.
    return dd_line(in, device, blocks, "sync,fsync");
}

std::string force_ro_node(std::string_view sys_block, int n)
{
    // A string_view need not end in a NUL, so its length is passed along as the precision.
    return format_text("%.*s/%sboot%d/force_ro", static_cast<int>(sys_block.size()),
                       sys_block.data(), EMMC_DEVICE_NAME, n);
}

std::string force_ro_command(std::string_view node, bool read_only)
{
    return format_text("echo %d > %s", read_only ? 1 : 0, shell_word(node).c_str());
}

std::string bmaptool_copy_command(std::string_view image, std::string_view bmap,
                                  std::string_view device, std::string_view pipe)
{
    return format_text("bmaptool copy %s --bmap %s %s --psplash-pipe %s",
                       shell_word(image).c_str(), shell_word(bmap).c_str(),
                       shell_word(device).c_str(), shell_word(pipe).c_str());
}
