"""Boot partition burning on the simulated board."""

import os
import re

import pytest

from simboard import FAIL_STATUS

from conftest import assert_image_written, default_board
from faults import fault_tools

OLD_BOOT = b"\xb0"
CODE = bytes(range(256)) * 39 + bytes(range(16))  # 10,000 bytes
WRITTEN = CODE + bytes(2288)                       # three 4096-byte blocks
GUARD = "block/mmcblk0boot{}/force_ro"
SET_RO_FAIL = "\033[1;31mset ro fail\r\n\033[m\n"
WRITE_FAIL = "\033[1;31mwrite bootpart fail\r\n\033[m\n"

COMMANDS = [
    "rm -rf /tmp/bootloader;mkdir -p /tmp/bootloader;tar -xf /pkg/tools.tar -C /tmp/bootloader/ "
    "boot_emmc.bind.bin",
    "echo 0 > /sys/block/mmcblk0boot0/force_ro",
    "dd if=/tmp/bootloader/boot_emmc.bind.bin of=/dev/mmcblk0boot0 bs=4096 conv=sync,fsync",
    "echo 1 > /sys/block/mmcblk0boot0/force_ro",
    "echo 0 > /sys/block/mmcblk0boot1/force_ro",
    "dd if=/tmp/bootloader/boot_emmc.bind.bin of=/dev/mmcblk0boot1 bs=4096 conv=sync,fsync",
    "echo 1 > /sys/block/mmcblk0boot1/force_ro",
]


def boot_commands(result):
    """Command lines of the boot partition step, in order."""
    text = result.log[result.log.find("]Command:rm -rf /tmp/bootloader"):]
    return re.findall(r"\]Command:(.*)\r\n\n", text)


def guard(result, n):
    return (result.sys / GUARD.format(n)).read_text()


def old_boot(board):
    return OLD_BOOT * board.boot_size


def new_boot(board):
    """A boot partition with the padded boot code, the rest as it was."""
    return WRITTEN + OLD_BOOT * (board.boot_size - len(WRITTEN))


def bootpart_record(result, level, message):
    return re.search(r"\[" + level + r"\]\[src/ksv_common/bootpart\.cpp:ksv_burn_bootcode\(\):\d+\]" +
                     re.escape(message), result.log)


@pytest.mark.board_arch
def test_both_partitions_get_the_boot_code_padded_and_locked_again(install, make_package):
    board = default_board(boot_pattern=OLD_BOOT)
    package = make_package(bootcode=CODE)
    result = install(package, board=board)
    assert result.restarted, result.console
    assert_image_written(result, package)
    assert result.boot0.read_bytes() == new_boot(board)
    assert result.boot1.read_bytes() == new_boot(board)
    assert guard(result, 0) == guard(result, 1) == "1\n"
    assert boot_commands(result) == COMMANDS
    assert bootpart_record(result, "INFO", "\r\n[Start Burn Bootpart area fw]\r\n\n")
    # After the image, before the ending.
    assert result.log.index("Command:bmaptool") < result.log.index(COMMANDS[0])
    assert "=== INSTALL SUCCESS ===" in result.log
    assert (result.tmp / "bootloader/boot_emmc.bind.bin").read_bytes() == CODE


def test_package_without_boot_code_bypasses_the_step(install, make_package):
    board = default_board(boot_pattern=OLD_BOOT)
    result = install(make_package(), board=board)
    assert result.restarted
    assert boot_commands(result) == COMMANDS[:1]
    assert bootpart_record(result, "DEBUG", "untar boot_emmc.bind.bin fail\r\n\n")
    assert re.search(r"\[DEBUG\]\[src/main/main\.cpp:main\(\):\d+\]Bypass burn bootpart\r\n\n",
                     result.log)
    assert "=== INSTALL SUCCESS ===" in result.log
    assert result.boot0.read_bytes() == result.boot1.read_bytes() == old_boot(board)
    assert guard(result, 0) == guard(result, 1) == "1\n"


def test_boot_code_that_cannot_be_extracted_fails_the_install(install, make_package, tmp_path):
    # The package holds the boot code, but its extraction fails (a full /tmp, a read error).
    board = default_board(boot_pattern=OLD_BOOT)
    fault_files, env = fault_tools(tmp_path / "faults", "tar",
                                   match="*-C /tmp/bootloader/ boot_emmc.bind.bin")
    package = make_package(bootcode=CODE)
    package.extra_files.update(fault_files)
    result = install(package, board=board, env=env)

    assert result.status == FAIL_STATUS, result.console
    assert_image_written(result, package)
    assert boot_commands(result) == COMMANDS[:1]
    assert bootpart_record(result, "FAIL", "\033[1;31mboot_emmc.bind.bin of /pkg/tools.tar could "
                           "not be extracted\r\n\033[m\n")
    assert "Bypass burn bootpart" not in result.log
    assert "=== INSTALL SUCCESS ===" not in result.log
    assert result.boot0.read_bytes() == result.boot1.read_bytes() == old_boot(board)
    assert guard(result, 0) == guard(result, 1) == "1\n"


def fault_lib():
    lib = os.environ.get("FAULT_WRITE_LIB")
    if not lib or not os.path.exists(lib):
        pytest.fail("FAULT_WRITE_LIB names no library (run through ctest)", pytrace=False)
    return lib


# board fields, run options, commands that ran, message, guards and boot partitions after.
FAILURES = {
    "no_boot_partitions": (
        dict(boot_partitions=False), {}, 2, SET_RO_FAIL, (None, None), ("old", "old")),
    "guard0_read_only": (
        dict(read_only=("/sys/block/mmcblk0boot0/force_ro",)), {}, 2, SET_RO_FAIL,
        ("1\n", "1\n"), ("old", "old")),
    "boot0_read_only": (
        dict(read_only=("/dev/mmcblk0boot0",)), {}, 3, WRITE_FAIL, ("0\n", "1\n"),
        ("old", "old")),
    "no_guard1": (
        dict(sysfs={GUARD.format(1): None}), {}, 5, SET_RO_FAIL, ("1\n", None), ("new", "old")),
    "boot1_read_only": (
        dict(read_only=("/dev/mmcblk0boot1",)), {}, 6, WRITE_FAIL, ("1\n", "0\n"),
        ("new", "old")),
    "relock_of_boot1_refused": (
        {}, dict(env={"FAULT_WRITE_PATH": "/sys/block/mmcblk0boot1/force_ro",
                      "FAULT_WRITE_DATA": "1"}),
        7, SET_RO_FAIL, ("1\n", "not 1"), ("new", "new")),
}


@pytest.mark.parametrize("name", FAILURES)
def test_each_failure_stops_where_it_happens(install, make_package, name):
    fields, options, ran, message, guards, boots = FAILURES[name]
    board = default_board(boot_pattern=OLD_BOOT, **fields)
    if "env" in options:
        options = dict(options, preload=[fault_lib()])
    package = make_package(bootcode=CODE)
    result = install(package, board=board, **options)

    assert result.status == FAIL_STATUS, result.console
    assert_image_written(result, package)  # the image came first
    assert boot_commands(result) == COMMANDS[:ran]
    assert bootpart_record(result, "FAIL", message)
    assert "=== INSTALL SUCCESS ===" not in result.log
    for n, expected in enumerate(guards):
        path = result.sys / GUARD.format(n)
        if expected is None:
            assert not path.exists()
        elif expected == "not 1":
            assert path.read_text() != "1\n"
        else:
            assert path.read_text() == expected, f"guard {n}"
    for n, expected in enumerate(boots):
        data = (result.boot0, result.boot1)[n].read_bytes()
        assert data == (new_boot(board) if expected == "new" else old_boot(board)), f"boot{n}"
