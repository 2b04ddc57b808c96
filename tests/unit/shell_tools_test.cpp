/*
 * Compares the command lines built by the shell helpers with their exact expected text. The
 * commands are only built as strings and never run, so no archive or block device is needed.
 */
#include "ksv_common/shell_tools.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct line_case {
    std::string built;
    const char *expected;
};

// Paths are quoted only when they need it, here for a space or a semicolon. In '/tmp/a;reboot'/
// the quotes keep the shell from running reboot as a second command, and the slash added by the
// builder stays outside them.
TEST(ShellTools, CommandLines)
{
    // For dd, an option that is not set is left out, while one set to 0 is printed: count=0 and
    // skip=0 both appear. Plain writes use notrunc, whereas the padded write uses conv=sync, which
    // fills a short last block up to bs with zeros. The fresh unpack removes the directory first;
    // the other unpack keeps what is there.
    const line_case cases[] = {
        {tar_extract_member_command("/pkg/tools.tar", "/tmp", "install.bmap"),
         "tar xvf /pkg/tools.tar -C /tmp install.bmap"},
        {tar_extract_member_command("/pkg/my tools.tar", "/tmp", "customer.tar"),
         "tar xvf '/pkg/my tools.tar' -C /tmp customer.tar"},
        {tar_unpack_fresh_command("/pkg/tools.tar", "/tmp/bootloader", "boot_emmc.bind.bin"),
         "rm -rf /tmp/bootloader;mkdir -p /tmp/bootloader;tar -xf /pkg/tools.tar -C "
         "/tmp/bootloader/ boot_emmc.bind.bin"},
        {tar_unpack_fresh_command("/tmp/install_factory.tar", "/tmp/install_factory"),
         "rm -rf /tmp/install_factory;mkdir -p /tmp/install_factory;tar -xf "
         "/tmp/install_factory.tar -C /tmp/install_factory/"},
        {tar_unpack_fresh_command("/pkg/t.tar", "/tmp/a;reboot"),
         "rm -rf '/tmp/a;reboot';mkdir -p '/tmp/a;reboot';tar -xf /pkg/t.tar -C "
         "'/tmp/a;reboot'/"},
        {tar_unpack_command("/tmp/customer.tar", "/tmp/installUI"),
         "mkdir -p /tmp/installUI;tar xvf /tmp/customer.tar -C /tmp/installUI"},
        {tar_list_command("/pkg/tools.tar"), "tar -tf /pkg/tools.tar"},
        {dd_read_command("/dev/mmcblk0", "/tmp/f.tar", {.bs = 512, .count = 8, .skip = 16}),
         "dd if=/dev/mmcblk0 of=/tmp/f.tar bs=512 count=8 skip=16"},
        {dd_write_command("/tmp/f.tar", "/dev/mmcblk0", {.bs = 512, .count = 0, .seek = 4}),
         "dd if=/tmp/f.tar of=/dev/mmcblk0 bs=512 count=0 seek=4 conv=notrunc,fsync"},
        {dd_write_command("/tmp/f.tar", "/dev/mmcblk0",
                          {.bs = 512, .count = 2, .skip = 0, .seek = 4}),
         "dd if=/tmp/f.tar of=/dev/mmcblk0 bs=512 count=2 skip=0 seek=4 conv=notrunc,fsync"},
        {dd_write_padded_command("/tmp/bootloader/boot_emmc.bind.bin", "/dev/mmcblk0boot1",
                                 {.bs = 4096}),
         "dd if=/tmp/bootloader/boot_emmc.bind.bin of=/dev/mmcblk0boot1 bs=4096 "
         "conv=sync,fsync"},
        {force_ro_node("/sys/block", 1), "/sys/block/mmcblk0boot1/force_ro"},
        {force_ro_command("/sys/block/mmcblk0boot0/force_ro", false),
         "echo 0 > /sys/block/mmcblk0boot0/force_ro"},
        {force_ro_command("/my sys/mmcblk0boot0/force_ro", true),
         "echo 1 > '/my sys/mmcblk0boot0/force_ro'"},
        {bmaptool_copy_command("/pkg/install.img", "/tmp/install.bmap", "/dev/mmcblk0",
                               "/tmp/progress"),
         "bmaptool copy /pkg/install.img --bmap /tmp/install.bmap /dev/mmcblk0 --psplash-pipe "
         "/tmp/progress"},
    };
    // The rows carry no title, so the mismatching strings in the failure output identify the row.
    for (const line_case &c : cases)
        EXPECT_EQ(c.built, c.expected);
}

}  // namespace
