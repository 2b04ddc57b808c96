"""Shared parts of the factory scenarios: board data, new content, packages and
what the install log tells about selections and flushes."""

import re
import subprocess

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
    the new top-level entries (not dot files) copied over it, recovery removed. new None:
    the image brings no new content, and the board keeps its edid_checksum.bin."""
    result = {k: v for k, v in board.items() if new is None or k != "edid_checksum.bin"}
    result.update({k: v for k, v in (new or {}).items() if not k.startswith(".")})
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


def factory_board(tmp_path, copies, partitions=PARTITIONS, **fields):
    fields.setdefault("family", "KSV Rowan\n")
    fields.setdefault("emmc_size", 32 * MIB)
    return Board(emmc_from=str(old_emmc(tmp_path, partitions)), factory=copies, **fields)


def device_writes(log):
    """dd command lines that wrote the eMMC."""
    return re.findall(r"Command:(dd [^\n]*of=/dev/mmcblk0 [^\n]*)", log)


def load_only(run_board, board, tmp_path, name="next"):
    """A run on `board` whose tool archive asks for a factory install but has no block
    map: it loads the factory data and then stops before anything is written."""
    where = tmp_path / name
    where.mkdir()
    tools = simboard.build_tools(where / "tools.tar", factory=True)
    result = run_board(["/pkg/install.img", "/pkg/tools.tar"], board=board,
                       files={"/pkg/tools.tar": tools})
    assert result.failed, result.console[-2000:]
    assert not device_writes(result.log)
    return result


def unpacked(result):
    """The tree the load unpacked into /tmp/factory, or None."""
    where = result.tmp / "factory"
    return fd.tree(where) if where.is_dir() else None


def next_load(run_board, emmc, tmp_path, name="next"):
    """What the installer's own selection finds on `emmc`: (pp_ok, current_pp, seq_num)
    of the load and the tree it unpacked."""
    board = Board(family="KSV Rowan\n", emmc_from=str(emmc), emmc_size=32 * MIB)
    result = load_only(run_board, board, tmp_path, name)
    return selections(result.log)[0], unpacked(result)


def as_tree(content):
    """A content dict as fd.tree() and fd.contents() give it: bytes or None."""
    return {k: v.encode() if isinstance(v, str) else v for k, v in content.items()}


def copy_size(content):
    """Bytes of the copy image the installer builds of `content`: archive, trailer, zeros."""
    return len(fd.busybox_archive(content)) + 512 + 1024


def primary_gpt(image):
    """The protective MBR, GPT header and entry array of `image`: what the installer reads."""
    with open(image, "rb") as disk:
        return disk.read(17408)
