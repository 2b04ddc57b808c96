"""The factory install from end to end: the board's own factory data is saved before
the image is written, merged with the image's factory content and written back into
both copies of the "factory" partition."""

import re
import subprocess

import pytest

import simboard
from simboard import MIB, Board
from simboard import factory as fd

PARTITIONS = (("boot", 2048, 8191), ("factory", 8192, 12287), ("rootfs", 12288, 28671))
FACTORY_OFFSET = 8192 * 512
HALF = 2048 * 512

BOARD_DATA = {
    "mac.txt": "00:11:22:33:44:55\n",
    ".serial": "SN-0042\n",
    "calibration": None,
    "calibration/panel.bin": simboard.random_bytes(3000, seed=11),
    "edid_checksum.bin": b"\x01old-edid",
    "recovery": None,
    "recovery/rescue.img": simboard.random_bytes(2048, seed=12),
}
# An older state of the board's data, in the copy that is not the newest.
BOARD_OLDER = {"mac.txt": "00:11:22:33:44:55\n", "calibration": None,
               "calibration/panel.bin": b"first calibration"}
NEW_CONTENT = {
    "edid_checksum.bin": b"\x02new-edid",
    ".image_only": "dot files at the top are not merged\n",
    "calibration": None,
    "calibration/gamma.bin": simboard.random_bytes(700, seed=13),
    "pq": None,
    "pq/table.bin": simboard.random_bytes(5000, seed=14),
    "recovery": None,
    "recovery/new.img": b"never stored",
}


def merged(board, new):
    """The directory after the merge: the board's data without edid_checksum.bin,
    the new top-level entries (not dot files) copied over it, recovery removed."""
    result = {k: v for k, v in board.items() if k != "edid_checksum.bin"}
    result.update({k: v for k, v in new.items() if not k.startswith(".")})
    return {k: v.encode() if isinstance(v, str) else v for k, v in result.items()
            if k != "recovery" and not k.startswith("recovery/")}


def plain_archive(content, tmp_path):
    """A tar archive of the content whose member names begin with "./": no valid copy."""
    stage = tmp_path / "plain"
    fd._stage(content, stage)
    return subprocess.run(["tar", "cf", "-", "-C", str(stage), "./tmp/factory"],
                          check=True, capture_output=True).stdout


def old_emmc(tmp_path, partitions=PARTITIONS, size=32 * MIB):
    """The board's eMMC before the install: a GPT, nothing else."""
    return simboard.build_image(tmp_path / "old_emmc.img", size, partitions=partitions)


def factory_package(make_package, factory_area, partitions=PARTITIONS, **members):
    data = {1 * MIB: simboard.random_bytes(64 * 1024, seed=1),
            8 * MIB: simboard.random_bytes(64 * 1024, seed=2)}
    if factory_area is not None:
        data[FACTORY_OFFSET] = factory_area
    return make_package(16 * MIB, partitions=partitions, data=data, factory=True, **members)


def flushes(log):
    """(copy, sequence number) of every flush, in order."""
    return [(int(pp), int(seq)) for pp, seq in
            re.findall(r"save to current_pp = (\d+) seq_num = (-?\d+)", log)]


def selections(log):
    return [tuple(int(x) for x in m) for m in
            re.findall(r"pp_ok = (\d+) current_pp = (\d+) seq_num = (-?\d+)", log)]


# The three states the install's own selection can find after the image is written.
STATES = {
    # The image's factory area holds no valid copy and the board's only copy was under it.
    "no valid copy": dict(board={0: (40, BOARD_DATA)}, image="plain",
                          found=255, writes=[(0, 41), (1, 42), (0, 43)]),
    # The image brings a valid copy 0 of its own; nothing valid in copy 1.
    "copy 0 newest": dict(board={0: (40, BOARD_DATA)}, image="copy",
                          found=0, writes=[(1, 2), (0, 3), (1, 4), (0, 5)]),
    # The board's copy 1 survives the image (not in its block map) and is newer.
    "copy 1 newest": dict(board={0: (40, BOARD_OLDER), 1: (41, BOARD_DATA)}, image="copy",
                          found=1, writes=[(0, 42), (1, 43), (0, 44)]),
}


@pytest.mark.parametrize("state", STATES)
def test_factory_install_keeps_the_board_data_and_adds_the_new_content(
        state, tmp_path, make_package, run_board):
    case = STATES[state]
    area = (fd.copy_image(NEW_CONTENT, 1) if case["image"] == "copy"
            else plain_archive(NEW_CONTENT, tmp_path))
    package = factory_package(make_package, area)
    board = Board(family="KSV Rowan\n", emmc_from=str(old_emmc(tmp_path)), emmc_size=32 * MIB,
                  loop=True, factory=case["board"])
    result = run_board(package.args, board=board, files=package.files)

    assert result.restarted, result.console[-3000:]
    log = result.log
    # The board's newest copy was saved, the install selected as the state says.
    load, install = selections(log)
    assert load[1] == (1 if 1 in case["board"] else 0)
    assert install[1] == case["found"]
    assert flushes(log) == case["writes"]
    assert ("quill set fsync false this time" in log) == (case["found"] == 0)

    copies = fd.read_copies(result.emmc)
    assert [c.valid for c in copies] == [True, True]
    assert fd.newest(copies) == 0
    last = case["writes"][-1][1]
    assert (copies[0].seq, copies[1].seq) == (last, last - 1)
    expected = merged(BOARD_DATA, NEW_CONTENT)
    for copy in copies:
        assert fd.contents(copy) == expected
    # The image's other data is in place: only the factory area was rewritten.
    image = package.image.read_bytes()
    emmc = result.emmc.read_bytes()
    assert emmc[1 * MIB:1 * MIB + 65536] == image[1 * MIB:1 * MIB + 65536]
    assert emmc[8 * MIB:8 * MIB + 65536] == image[8 * MIB:8 * MIB + 65536]


@pytest.mark.parametrize("new_edid", [True, False])
def test_edid_checksum_follows_the_new_content(new_edid, tmp_path, make_package, run_board):
    content = dict(NEW_CONTENT)
    if not new_edid:
        del content["edid_checksum.bin"]
    package = factory_package(make_package, fd.copy_image(content, 1))
    board = Board(family="KSV Rowan\n", emmc_from=str(old_emmc(tmp_path)), emmc_size=32 * MIB,
                  factory={0: (7, BOARD_DATA)})
    result = run_board(package.args, board=board, files=package.files)
    assert result.restarted, result.console[-3000:]
    files = fd.contents(fd.read_copies(result.emmc)[0])
    assert files.get("edid_checksum.bin") == (b"\x02new-edid" if new_edid else None)
    assert "recovery" not in files and not any(k.startswith("recovery/") for k in files)
    assert files["mac.txt"] == b"00:11:22:33:44:55\n"
