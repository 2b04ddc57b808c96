"""Installs on the virtual board: the armhf installer on a real ARM kernel, whose mmc
driver, boot partitions, force_ro guards and page cache are the kernel's own."""

import pytest

from vm_scenario import BOOTCODE, FWINST, assert_image_written, board, package
from simboard import MIB
from simboard.sandbox import FORCE_RO_NODE
from simboard.vm import board as vmboard, guest


def test_a_plain_install_writes_the_image_and_both_boot_partitions_and_restarts(
        work, vm_install):
    image, bmap, tools = package(work / "package")
    result, _ = vm_install(image, tools)

    assert result.restarted, result.console[-3000:]
    assert_image_written(result, image, bmap)
    with open(result.emmc, "rb") as emmc:
        # A block device never shrinks: what the block map does not name keeps its old bytes.
        emmc.seek(3 * MIB)
        assert emmc.read(4096) == b"\x5a" * 4096
    for part in (result.boot0, result.boot1):
        assert part.read_bytes()[:len(BOOTCODE)] == BOOTCODE
    assert "=== INSTALL SUCCESS ===" in result.usb_log
    assert result.progress[-1] == "PROGRESS 100"
    # The guards as the real kernel held them before the restart: both closed again.
    assert [(result.sys / (FORCE_RO_NODE % n)).read_text() for n in (0, 1)] == ["1\n"] * 2


# Packages the board cannot take: the installer's failure path on the real kernel.
FAILURES = {
    # The kernel's boot partition ends before the boot code: dd's write fails with ENOSPC.
    "boot code larger than the boot partition": dict(
        board=dict(boot_size=256 * 1024), members=dict(bootcode=bytes(320 * 1024)),
        console="No space left on device"),
    # The image's mapped data lies past the end of the card's user area.
    "image larger than the eMMC": dict(
        board=dict(emmc_size=24 * MIB), size=32 * MIB,
        data={1 * MIB: bytes(range(256)) * 256, 30 * MIB: bytes(range(256)) * 256},
        console="will not fit the block device"),
}


@pytest.mark.parametrize("case", FAILURES)
def test_a_package_the_board_cannot_take_ends_on_the_failure_path(case, work, vm_install):
    row = FAILURES[case]
    image, _, tools = package(work / "package", size=row.get("size", 16 * MIB),
                              data=row.get("data"), **row.get("members", {}))
    result, _ = vm_install(image, tools, board(**row["board"]))

    assert result.failed and not result.restarted, result.console[-3000:]
    assert result.usb_log is None
    assert result.usb_fail_log
    assert result.progress[-1] == "BURN_FAIL"
    assert row["console"] in result.console


def test_a_board_that_does_not_end_is_stopped_at_the_time_limit_with_its_console(work):
    image, _, tools = package(work / "package")
    # A tool archive that never ends: a pipe in the guest that nobody writes, so the
    # installer's first tar waits for good.
    files = {"/pkg/install.img": image, "/pkg/tools.tar": tools}
    result, process = vmboard.run(board(), work / "board", ["/pkg/install.img", guest.TICK],
                                  fwinst=FWINST, files=files, timeout=90)

    assert result.timed_out and not result.restarted and not result.failed
    assert result.status is None and process.status is None
    assert 90 <= process.seconds < 150
    # The console up to the hang is kept, in the run's folder too.
    assert f"tar xvf {guest.TICK}" in result.console
    assert (result.work / "console.txt").read_text() == result.console
