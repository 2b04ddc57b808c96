"""The board's eMMC refuses what a card refuses: writes past the end of a device, into a boot
partition whose guard holds 1, into a write-protected group; and the installer on it."""

import base64
import errno
import os

import pytest

import simboard
from simboard import FAIL_STATUS, MIB

from conftest import FWINST, default_board

KIB = 1024
OLD_BOOT = b"\xb0"
WRITE_FAIL = "\033[1;31mwrite bootpart fail\r\n\033[m\n"
GUARD = "block/mmcblk0boot{}/force_ro"
MODES = pytest.mark.parametrize("loop", [False, True], ids=["plain_file", "loop_device"])


def refusals(result):
    """(dev, off, len, done, errno) of every refused or cut write."""
    return [(r["dev"], r["off"], r["len"], r["done"], r["errno"]) for r in result.refused]


def shell(tmp_path, command, board):
    """`command` run by the board's shell in place of the installer."""
    return simboard.run(board, tmp_path / "board", [], fwinst=FWINST,
                        program=["/bin/sh", "-c", command])


# board fields, command, console text, refused writes, devices whose size is checked
TOOL_CASES = {
    "dd_past_the_end": (
        dict(boot_size=128 * KIB, force_ro="0"),
        "dd if=/dev/zero of=/dev/mmcblk0boot0 bs=64K count=3",
        "dd: error writing '/dev/mmcblk0boot0': No space left on device",
        [("mmcblk0boot0", 128 * KIB, 64 * KIB, 0, errno.ENOSPC)]),
    "dd_across_the_end_writes_what_fits": (
        dict(boot_size=128 * KIB, force_ro="0"),
        "dd if=/dev/zero of=/dev/mmcblk0boot1 bs=96K count=2",
        "No space left on device",
        [("mmcblk0boot1", 96 * KIB, 96 * KIB, 32 * KIB, errno.ENOSPC),
         ("mmcblk0boot1", 128 * KIB, 64 * KIB, 0, errno.ENOSPC)]),
    "truncating_open_truncates_nothing": (
        dict(force_ro="0"), ": > /dev/mmcblk0boot0 && : > /dev/mmcblk0 && echo opened",
        "opened", []),
    "guard_holding_1": (
        dict(), "dd if=/dev/zero of=/dev/mmcblk0boot1 bs=4K count=1",
        "dd: error writing '/dev/mmcblk0boot1': Operation not permitted",
        [("mmcblk0boot1", 0, 4 * KIB, 0, errno.EPERM)]),
    "guard_lifted": (
        dict(), "echo 0 > /sys/block/mmcblk0boot1/force_ro && "
                "dd if=/dev/zero of=/dev/mmcblk0boot1 bs=4K count=1 2>&1",
        "1+0 records out", []),
    "protected_group": (
        dict(write_protect={1: "temporary"}),
        "dd if=/dev/zero of=/dev/mmcblk0 bs=1M seek=7 count=2 conv=notrunc",
        "dd: error writing '/dev/mmcblk0': Input/output error",
        [("mmcblk0", 8 * MIB, MIB, 0, errno.EIO)]),
    "past_the_end_of_the_user_area": (
        dict(), "dd if=/dev/zero of=/dev/mmcblk0 bs=1M seek=31 count=2",
        "dd: error writing '/dev/mmcblk0': No space left on device",
        [("mmcblk0", 32 * MIB, MIB, 0, errno.ENOSPC)]),
}


@MODES
@pytest.mark.parametrize("name", TOOL_CASES)
def test_tools_meet_the_cards_refusals(tmp_path, name, loop):
    fields, command, text, refused = TOOL_CASES[name]
    board = default_board(boot_pattern=OLD_BOOT, loop=loop, **fields)
    result = shell(tmp_path, command, board)
    assert text in result.console, result.console
    assert refusals(result) == refused
    assert result.emmc.stat().st_size == board.emmc_size
    assert result.boot0.stat().st_size == result.boot1.stat().st_size == board.boot_size


def test_bmaptool_keeps_a_plain_file_devices_size(tmp_path, make_package, run_board):
    # bmaptool opens a plain file "wb+" and truncates it to the image's size: a device keeps its.
    package = make_package(16 * MIB)
    result = run_board(package.args, board=default_board(), files=package.files)
    assert result.restarted, result.console[-3000:]
    assert result.emmc.stat().st_size == 32 * MIB
    assert result.emmc.read_bytes()[16 * MIB:] == b"\x5a" * (16 * MIB)  # never written
    assert result.refused == []


def test_protection_kinds_across_starts_of_one_board(tmp_path):
    board = default_board(write_protect={0: "temporary", 1: "power-on", 2: "permanent"})
    first = shell(tmp_path, "true", board)
    assert first.write_protect == {0: "temporary", 1: "power-on", 2: "permanent"}
    again = simboard.run(board, tmp_path / "board", [], fwinst=FWINST, program=["true"],
                         again=True)
    assert again.write_protect == {0: "temporary", 2: "permanent"}


def test_ext_csd_agrees_with_the_sizes(tmp_path):
    board = default_board(boot_size=2 * MIB, life_time="0x02 0x03\n")
    result = shell(tmp_path, "true", board)
    ext_csd = (result.work / "card" / "ext_csd").read_bytes()
    assert int.from_bytes(ext_csd[212:216], "little") == board.emmc_size // 512
    assert ext_csd[226] * 128 * KIB == board.boot_size
    assert (ext_csd[268], ext_csd[269]) == (2, 3)


# ------------------------------------------------------------------ the journal

def test_journal_records_writes_and_flush_points(install, make_package):
    code = simboard.random_bytes(10000, seed=21)
    package = make_package(bootcode=code)
    result = install(package, board=default_board(journal=True, boot_pattern=OLD_BOOT))
    assert result.restarted, result.console[-3000:]
    records = result.journal
    assert [r["n"] for r in records] == list(range(len(records)))
    writes = [r for r in records if r["op"] == "write"]
    assert {r["prog"] for r in writes} == {"bmaptool", "dd"}
    assert all(r["done"] == r["len"] and r["errno"] == 0 for r in writes)
    hows = {(r["dev"], r["how"]) for r in records if r["op"] == "flush"}
    assert {("mmcblk0", "fsync"), ("mmcblk0boot0", "fsync"), ("mmcblk0boot1", "fsync"),
            ("*", "sync")} <= hows
    # Each boot partition's writes come before its fsync; replayed onto the starting
    # state they give what the run left.
    for n, final in ((0, result.boot0), (1, result.boot1)):
        dev = f"mmcblk0boot{n}"
        mine = [r for r in records if r.get("dev") == dev]
        assert mine[-1]["op"] == "flush"
        image = bytearray((result.start / f"boot{n}").read_bytes())
        for r in mine:
            if r["op"] == "write":
                data = base64.b64decode(r["data"])
                assert len(data) == r["done"]
                image[r["off"]:r["off"] + len(data)] = data
        assert bytes(image) == final.read_bytes()
    # The user area keeps data for the primary GPT only; elsewhere lengths.
    user = [r for r in writes if r["dev"] == "mmcblk0"]
    assert all(("data" in r) == (r["off"] < 17408) for r in user)


def test_journal_data_ranges_as_asked(install, make_package):
    board = default_board(journal=True, journal_data=(("mmcblk0", 9 * MIB, 4096),))
    result = install(make_package(bootcode=b"code"), board=board)
    with_data = [r for r in result.journal if "data" in r]
    assert with_data and all(r["dev"] == "mmcblk0" and r["off"] < 9 * MIB + 4096 and
                             r["off"] + r["done"] > 9 * MIB for r in with_data)


# ------------------------------------------------------------------ the installer on it

def fault_write(path, data, mode=None):
    """Run options that preload the write fault library (resolved when the scenario runs)."""
    env = {"FAULT_WRITE_PATH": path, "FAULT_WRITE_DATA": data}
    if mode:
        env["FAULT_WRITE_MODE"] = mode
    return dict(preload=["FAULT_WRITE_LIB"], env=env)


def resolved(options):
    if options.get("preload") != ["FAULT_WRITE_LIB"]:
        return options
    lib = os.environ.get("FAULT_WRITE_LIB")
    if not lib or not os.path.exists(lib):
        pytest.fail("FAULT_WRITE_LIB names no library (run through ctest)", pytrace=False)
    return dict(options, preload=[lib])


BIG_CODE = simboard.random_bytes(200 * KIB, seed=22)
CODE = simboard.random_bytes(10000, seed=23)

# package, board fields, run options, refused writes, message in the log, boot0, boot1 after
INSTALL_CASES = {
    "boot_code_larger_than_the_boot_partition": (
        dict(bootcode=BIG_CODE), dict(boot_size=128 * KIB), {},
        [("mmcblk0boot0", 128 * KIB, 4 * KIB, 0, errno.ENOSPC)], WRITE_FAIL,
        "what fits", "old"),
    "guard_ignores_the_0": (
        dict(bootcode=CODE), {},
        fault_write("/sys/block/mmcblk0boot1/force_ro", "0", "ignore"),
        [("mmcblk0boot1", 0, 4 * KIB, 0, errno.EPERM)], WRITE_FAIL, "code", "old"),
    "image_larger_than_the_emmc": (
        dict(size=48 * MIB, data={40 * MIB: simboard.random_bytes(4096, seed=24)},
             bootcode=CODE), {}, {},
        "bmaptool", "bmaptool copy", "old", "old"),
    "boot_code_region_protected": (
        dict(bootcode=CODE), dict(write_protect={0: "temporary"}), {},
        "bmaptool", "bmaptool copy", "old", "old"),
}


@MODES
@pytest.mark.parametrize("name", INSTALL_CASES)
def test_installer_on_the_strict_emmc(install, make_package, name, loop):
    members, fields, options, refused, message, boot0, boot1 = INSTALL_CASES[name]
    members = dict(members)
    package = make_package(members.pop("size", 16 * MIB), data=members.pop("data", None),
                           **members)
    board = default_board(boot_pattern=OLD_BOOT, loop=loop, **fields)
    result = install(package, board=board, **resolved(options))

    assert result.status == FAIL_STATUS, result.console[-3000:]
    assert "=== INSTALL SUCCESS ===" not in result.log
    assert message in result.log
    if refused == "bmaptool":
        # The image write fails; nothing after it is written.
        assert "Command:dd" not in result.log and "force_ro" not in result.log
        assert all(r["prog"] == "bmaptool" and r["dev"] == "mmcblk0" for r in result.refused)
        if loop and name == "image_larger_than_the_emmc":
            assert result.refused == []  # bmaptool measures a block device first
            assert "will not fit the block device" in result.console
        else:
            expected = errno.EIO if "protected" in name else errno.ENOSPC
            assert result.refused and result.refused[0]["errno"] == expected
            assert result.refused[0]["reason"] == (
                "write-protected group 0 (temporary)" if "protected" in name
                else "past the end of the device (33554432 bytes)")
    else:
        assert refusals(result) == refused
    old = OLD_BOOT * board.boot_size
    expected = {"old": old, "code": None, "what fits": members.get("bootcode", b"")[:board.boot_size]}
    for n, (path, want) in enumerate(((result.boot0, boot0), (result.boot1, boot1))):
        data = path.read_bytes()
        assert len(data) == board.boot_size
        if want == "code":
            assert data.startswith(members["bootcode"]), f"boot{n}"
        else:
            assert data == expected[want], f"boot{n}"
    assert result.emmc.stat().st_size == board.emmc_size
    if "protected" in name:
        assert result.write_protect == {0: "temporary"}


def test_refused_write_shows_on_the_console_as_on_a_board(install, make_package):
    result = install(make_package(bootcode=BIG_CODE), board=default_board(boot_size=128 * KIB))
    assert result.failed
    assert "dd: error writing '/dev/mmcblk0boot0': No space left on device" in result.console
    assert (result.sys / GUARD.format(1)).read_text() == "1\n"
