// Command lines of the board's tools (tar, dd, the boot partitions' guards, bmaptool), each
// spelled in one place. Paths go in as shell words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "tar xvf ARCHIVE -C DIR MEMBER": one member taken out into DIR, its name listed.
std::string tar_extract_member_command(std::string_view archive, std::string_view dir,
                                       std::string_view member);
// "rm -rf DIR;mkdir -p DIR;tar -xf ARCHIVE -C DIR/[ MEMBER]": DIR emptied, then the whole
// archive or only MEMBER unpacked into it.
std::string tar_unpack_fresh_command(std::string_view archive, std::string_view dir,
                                     std::string_view member = {});
// "mkdir -p DIR;tar xvf ARCHIVE -C DIR": the archive unpacked into DIR, names listed.
std::string tar_unpack_command(std::string_view archive, std::string_view dir);
// "tar -tf ARCHIVE": the member names, one a line.
std::string tar_list_command(std::string_view archive);

// Blocks of a dd transfer: `bs` bytes each; count, skip (input blocks) and seek (output
// blocks) where given.
struct dd_blocks {
    std::uint32_t bs = 0;
    std::optional<std::uint32_t> count{};
    std::optional<std::uint32_t> skip{};
    std::optional<std::uint32_t> seek{};
};
// A read: "dd if=IN of=OUT bs= [count=] [skip=] [seek=]".
std::string dd_read_command(std::string_view in, std::string_view out, const dd_blocks &blocks);
// A write into a device, durable when dd ends and the rest of the device intact:
// the read's line with "conv=notrunc,fsync".
std::string dd_write_command(std::string_view in, std::string_view device,
                             const dd_blocks &blocks);
// A write into a device whose last block is padded with zero bytes, durable when dd ends:
// the read's line with "conv=sync,fsync".
std::string dd_write_padded_command(std::string_view in, std::string_view device,
                                    const dd_blocks &blocks);

// The read-only guard of the eMMC's boot partition `n` under `sys_block`:
// SYS_BLOCK/mmcblk0bootN/force_ro.
std::string force_ro_node(std::string_view sys_block, int n);
// "echo 1 > NODE" (`read_only`) or "echo 0 > NODE".
std::string force_ro_command(std::string_view node, bool read_only);

// "bmaptool copy IMAGE --bmap BMAP DEVICE --psplash-pipe PIPE".
std::string bmaptool_copy_command(std::string_view image, std::string_view bmap,
                                  std::string_view device, std::string_view pipe);
