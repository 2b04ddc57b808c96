"""The board a command runs a package on: the board options (one table for every command
that starts a board), the board they make, the package's place in the sandbox and the work
directory of the run."""

import argparse
import os
import shutil
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import simboard

REPO = Path(__file__).resolve().parents[1]

IMAGE_IN_SANDBOX = "/pkg/{}"
# Protective MBR, GPT header and entry array: what the installer reads of a table.
GPT_BYTES = 17408

# One entry per option: its flags, argparse settings and how it shapes the board.
# `apply(board, value, setup)` changes the simboard.Board; `setup` is the Setup of
# this run (its work directory, the extra run options). Add a board feature here.

@dataclass
class Setup:
    work: Path
    run_options: dict
    factory_data: str | None = None   # the board's factory data, a directory
    factory_seq: int = 1
    factory_copy: int = 0
    old_gpt: str | None = None        # image whose partition table the board had


@dataclass
class BoardOption:
    flags: tuple
    apply: object
    settings: dict


def size_value(text):
    """A size in bytes, with an optional K, M or G suffix (powers of 1024)."""
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper().removesuffix("IB").removesuffix("B")
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def _set(name, convert=lambda v: v):
    def apply(board, value, setup):
        if value is not None:
            setattr(board, name, convert(value))
    return apply


def _env(board, values, setup):
    for item in values or ():
        key, _, value = item.partition("=")
        setup.run_options.setdefault("env", {})[key] = value


def _setup(name):
    def apply(board, value, setup):
        setattr(setup, name, value)
    return apply


def _force_ro(board, value, setup):
    values = tuple(v.strip() for v in value.split(","))
    if len(values) not in (1, 2) or any(v not in ("0", "1") for v in values):
        raise ValueError(f"--force-ro {value}: 0 or 1, or one of them for each boot partition")
    board.force_ro = values[0] if len(values) == 1 else values


def group_range(text):
    """FIRST[-LAST][:KIND] -> {group: kind}."""
    groups, _, kind = text.partition(":")
    kind = kind or "temporary"
    if kind not in simboard.card.WP_KINDS or kind == "none":
        raise argparse.ArgumentTypeError(f"{text}: kind is temporary, power-on or permanent")
    first, _, last = groups.partition("-")
    try:
        first, last = int(first, 0), int(last or first, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text}: groups are FIRST or FIRST-LAST")
    return {group: kind for group in range(first, last + 1)}


def _protect(board, values, setup):
    for groups in values or ():
        board.write_protect.update(groups)


def journal_range(text):
    """DEV:OFFSET:LENGTH (LENGTH "-": to the end) -> (dev, offset, length|None)."""
    parts = text.split(":")
    if len(parts) != 3 or parts[0] not in simboard.card.DEVICES:
        raise argparse.ArgumentTypeError(
            f"{text}: DEV:OFFSET:LENGTH with DEV one of {', '.join(simboard.card.DEVICES)}")
    try:
        return parts[0], size_value(parts[1]), None if parts[2] == "-" else size_value(parts[2])
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text}: OFFSET and LENGTH are sizes")


def _journal_data(board, values, setup):
    if values:
        board.journal_data = tuple(values)


def _tee(board, value, setup):
    if value is not None:
        board.tee = Path(value).read_text() if os.path.isfile(value) else value


BOARD_OPTIONS = [
    BoardOption(("--family",), _set("family", lambda v: v.rstrip("\n") + "\n"),
                dict(default="KSV Rowan", help="the sysfs family line (second word: the family)")),
    BoardOption(("--emmc-size",), _set("emmc_size", size_value),
                dict(default="256M", help="eMMC user area size, e.g. 8G (default 256M)")),
    BoardOption(("--boot-size",), _set("boot_size", size_value),
                dict(default="4M", help="size of each boot partition, a multiple of 128K "
                                        "(default 4M)")),
    BoardOption(("--force-ro",), _force_ro,
                dict(default="1", metavar="0|1[,0|1]",
                     help="the boot partitions' force_ro guards at start, both or boot0,boot1 "
                          "(default 1)")),
    BoardOption(("--protect",), _protect,
                dict(action="append", type=group_range, metavar="FIRST[-LAST][:KIND]",
                     help="write-protect groups of the user area when the board starts; KIND "
                          "temporary (default), power-on or permanent; repeatable")),
    BoardOption(("--journal",), _set("journal"),
                dict(action="store_true",
                     help="record every write and flush point in WORK/storage-journal.jsonl")),
    BoardOption(("--journal-data",), _journal_data,
                dict(action="append", type=journal_range, metavar="DEV:OFFSET:LENGTH",
                     help="ranges whose written bytes the journal keeps (default: both boot "
                          "partitions, the primary GPT, the factory partition); repeatable")),
    BoardOption(("--life-time",), _set("life_time", lambda v: v.rstrip("\n") + "\n"),
                dict(default="0x01 0x01", help="eMMC life-time estimates, type A and B")),
    BoardOption(("--display",), _set("display"),
                dict(default="none", choices=["none", "fb", "graphics", "drm"],
                     help="display device: none, fb (/dev/fb0), graphics (/dev/graphics/fb0), "
                          "drm (/dev/dri/card0)")),
    BoardOption(("--tee",), _tee,
                dict(default=None, metavar="TEXT|FILE",
                     help="a TEE at /dev/tee0 with this text (or the text of this file)")),
    BoardOption(("--loop",), _set("loop"),
                dict(action=argparse.BooleanOptionalAction, default=os.geteuid() == 0,
                     help="eMMC as a loop device (default as root) or as a plain file")),
    BoardOption(("--emmc-write-mbps",),
                _set("emmc_write_bps", lambda v: round(v * 1e6) if v else None),
                dict(default=None, type=float, metavar="MB/S",
                     help="eMMC write speed: a blkio write throttle on the loop device for the "
                          "whole board, in MB/s (10^6 bytes; needs --loop and cgroup v1 blkio; "
                          "default: unthrottled)")),
    BoardOption(("--old-emmc",), _set("emmc_pattern", lambda v: bytes.fromhex(v)),
                dict(default="00", metavar="HEX", help="byte pattern of the eMMC's old contents")),
    BoardOption(("--factory-data",), _setup("factory_data"),
                dict(default=None, metavar="DIR",
                     help="the board's factory data: this directory, written as a copy into the "
                          "eMMC's \"factory\" partition before the run (in the partition table of "
                          "--old-gpt, by default the install image's)")),
    BoardOption(("--factory-seq",), _setup("factory_seq"),
                dict(default=1, type=int, metavar="N",
                     help="sequence number of that copy (default 1)")),
    BoardOption(("--factory-copy",), _setup("factory_copy"),
                dict(default=0, type=int, choices=[0, 1],
                     help="the half of the partition it goes into (default 0)")),
    BoardOption(("--old-gpt",), _setup("old_gpt"),
                dict(default=None, metavar="IMAGE",
                     help="the board's partition table before the run: that of IMAGE")),
    BoardOption(("--no-usb",), _set("usb", lambda v: not v),
                dict(action="store_true", help="no USB stick at /mnt/usb")),
    BoardOption(("--env",), _env,
                dict(action="append", metavar="NAME=VALUE", help="extra environment for fwinst")),
]


def add_board_options(parser):
    group = parser.add_argument_group("board")
    for option in BOARD_OPTIONS:
        group.add_argument(*option.flags, **option.settings)
    parser.add_argument("--fwinst", default=os.environ.get("FWINST") or str(REPO / "build/fwinst"),
                        help="the installer to run (default $FWINST or build/fwinst)")
    parser.add_argument("--emulator", default=None,
                        help="command prefix for a cross-built fwinst, e.g. qemu-aarch64-static")
    parser.add_argument("--preload", action="append", default=[], metavar="LIB",
                        help="shared library to preload into fwinst")
    parser.add_argument("--work", default=None,
                        help="keep the board's files in this directory (default: a temporary one)")
    parser.add_argument("--quiet", action="store_true", help="no live console, report only")
    parser.add_argument("--show-log", action="store_true",
                        help="show the log copied to the stick (it repeats the console) before "
                             "the report")
    parser.add_argument("--again", action="store_true",
                        help="start the board kept in --work again: its eMMC, boot partitions and "
                             "temporary or permanent write protection stay")


def make_board(args, setup):
    board = simboard.Board()
    for option in BOARD_OPTIONS:
        dest = option.settings.get("dest") or option.flags[0].lstrip("-").replace("-", "_")
        option.apply(board, getattr(args, dest), setup)
    return board


def place_factory_data(board, setup, image):
    """The board's old partition table and its factory data in the copy format."""
    table = setup.old_gpt or (image if setup.factory_data else None)
    if table:
        with open(table, "rb") as source:
            board.emmc_data[0] = source.read(GPT_BYTES)
    if setup.factory_data:
        if not Path(setup.factory_data).is_dir():
            raise ValueError(f"--factory-data {setup.factory_data}: not a directory")
        if simboard.factory.find_partition(table) is None:
            raise ValueError(f"{table}: no \"factory\" partition for --factory-data")
        board.factory = {setup.factory_copy: (setup.factory_seq, Path(setup.factory_data))}



def package_paths(image, tools):
    """The paths of the image and the tool archive in the sandbox, and the files there."""
    image_arg = IMAGE_IN_SANDBOX.format(image.name)
    tools_arg = IMAGE_IN_SANDBOX.format(tools.name)
    if image_arg == tools_arg:
        tools_arg = IMAGE_IN_SANDBOX.format("tools-" + tools.name)
    return [image_arg, tools_arg], {image_arg: image, tools_arg: tools}


def package_board(args, setup, image, tools):
    """The board of `args` with the board's factory data for `image`, and the package's
    paths and files in the sandbox."""
    board = make_board(args, setup)
    place_factory_data(board, setup, image)
    paths, files = package_paths(image, tools)
    return board, paths, files


def in_work_directory(args, prefix, body, again=False):
    """body(work, keep) in the run's work directory: --work DIR, kept, or a temporary one,
    removed after. A kept board of an earlier run is removed first unless `again` starts it
    again. The errors a user meets are one line and status 2."""
    keep = args.work is not None
    work = Path(args.work) if keep else Path(tempfile.mkdtemp(prefix=prefix))
    try:
        work.mkdir(parents=True, exist_ok=True)
        if not again:
            shutil.rmtree(work / "board", ignore_errors=True)
        return body(work, keep)
    except (simboard.SandboxError, ValueError, OSError) as err:
        print(f"simboard: {err}", file=sys.stderr)
        return 2
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
