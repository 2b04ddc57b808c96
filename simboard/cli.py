"""simboard: dry runs of real fwinst packages on the simulated board.

    simboard run IMAGE TOOLS [board options]   the package as the board would install it
    simboard demo [board options]              a sample package, built and run
    simboard package DIR [--factory]           the sample package, built into DIR
    simboard powercut IMAGE TOOLS [board options] [--json] [--timeline FILE.svg]
                                               the power cuts of the package's install

The console is shown live, the image write's progress as it arrives in the
progress pipe, then a report: the result, what was written where, the log on
the stick. fwinst only ever runs inside the board's sandbox.
"""

import argparse
import os
import shutil
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import simboard
from simboard import MIB
from simboard.packages import member_of
from simboard.powercut import command as powercut_command

REPO = Path(__file__).resolve().parents[1]

IMAGE_IN_SANDBOX = "/pkg/{}"
# Protective MBR, GPT header and entry array: what the installer reads of a table.
GPT_BYTES = 17408


# ------------------------------------------------------------------ board options
#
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


# ------------------------------------------------------------------ report

def human(size):
    for unit, step in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= step:
            return f"{size / step:.1f} {unit}"
    return f"{size} B"


def show_ranges(ranges, limit=12):
    lines = [f"      {start:#012x} - {end:#012x}  {human(end - start)}" for start, end in ranges]
    if len(lines) > limit:
        lines = lines[:limit] + [f"      ... {len(ranges) - limit} more"]
    return "\n".join(lines)


def report(result, board, image, tools, work, keep, show_log=False):
    out = []
    if result.timed_out:
        out.append("result:   stopped after the time limit")
    elif result.restarted:
        out.append("result:   restarted (the board rebooted after the install)")
    elif result.failed:
        out.append("result:   failed (exit status 255)")
    else:
        out.append(f"result:   ended with status {result.status}, no restart")
    out.append(f"time:     {result.seconds:.1f} s")

    old = board.emmc_pattern or b"\x00"
    changed = simboard.changed_ranges(old, result.emmc)
    size = result.emmc.stat().st_size
    out.append(f"eMMC:     {human(sum(e - s for s, e in changed))} changed in "
               f"{len(changed)} ranges" + (":" if changed else ""))
    if changed:
        out.append(show_ranges(changed))
    if size != board.emmc_size:
        out.append(f"      the eMMC file is now {human(size)} (was {human(board.emmc_size)}): "
                   "a program the eMMC model does not reach (a static one) changed it")
    bmap = member_of(tools, "install.bmap")
    if bmap is not None:
        bmap_file = work / "package-install.bmap"
        bmap_file.write_bytes(bmap)
        ranges = simboard.mapped_ranges(bmap_file)
        exact = sum(1 for r in ranges if simboard.ranges_equal(image, result.emmc, r))
        out.append(f"          {exact} of {len(ranges)} block map ranges hold the image's bytes")
    bootcode = member_of(tools, "boot_emmc.bind.bin")
    for name, path in (("boot0", result.boot0), ("boot1", result.boot1)):
        written = simboard.changed_ranges(board.boot_pattern or b"\x00", path)
        total = sum(e - s for s, e in written)
        where = f" at {written[0][0]:#x}-{written[-1][1]:#x}" if written else ""
        line = f"{name}:    {total} bytes changed{where}"
        if bootcode:
            with open(path, "rb") as part:
                holds = part.read(len(bootcode)) == bootcode
            line += (", starts with" if holds else ", does not start with") + \
                f" boot_emmc.bind.bin ({len(bootcode)} bytes)"
        out.append(line)
    guards = [result.sys / (simboard.sandbox.FORCE_RO_NODE % n) for n in (0, 1)]
    if all(guard.is_file() for guard in guards):
        states = [guard.read_text().strip() for guard in guards]
        out.append(f"guards:   force_ro of boot0 {states[0]}, of boot1 {states[1]}")
    if result.write_protect:
        out.append("wp:       " + ", ".join(f"group {g} {kind}"
                                            for g, kind in sorted(result.write_protect.items())))
    out.extend(refusal_report(result.refused))
    if result.journal is not None:
        out.append(f"journal:  {len(result.journal)} records in "
                   + (str(result.work / "storage-journal.jsonl") if keep
                      else "storage-journal.jsonl (use --work to keep it)"))
    out.extend(factory_report(result.emmc))
    if result.usb is None:
        out.append("stick:    none at /mnt/usb")
    else:
        names = sorted(p.name for p in result.usb.iterdir())
        out.append("stick:    " + (", ".join(names) if names else "nothing copied"))
    if result.progress:
        out.append(f"progress: {len(result.progress)} messages in /tmp/progress, "
                   f"last {result.progress[-1]!r}")
    log = result.usb_log if result.usb_log is not None else result.usb_fail_log
    if log is not None:
        name = "install.log" if result.usb_log is not None else "install_fail.log"
        where = f", {result.usb / name}" if keep else ""
        out.append(f"log:      /mnt/usb/{name} ({len(log)} bytes{where})")
        if show_log:
            print("-" * 72 + f"\n/mnt/usb/{name}:\n")
            print(log.replace("\r\n", "\n").rstrip("\n"))
    if keep:
        out.append(f"files:    {work / 'board'}")
    print("\n" + "-" * 72)
    print("\n".join(out))


def refusal_report(refused, limit=12):
    """A line for each write the eMMC refused or cut."""
    if not refused:
        return ["refused:  no write"]
    lines = [f"refused:  {len(refused)} writes"]
    for item in refused[:limit]:
        lines.append(f"      {item['dev']} at {item['off']:#x}, {item['len']} bytes "
                     f"({item['done']} taken): {os.strerror(item['errno'])}, {item['reason']} "
                     f"[{item['prog']}]")
    if len(refused) > limit:
        lines.append(f"      ... {len(refused) - limit} more")
    return lines


def factory_report(emmc):
    """Both copies of the eMMC's "factory" partition and the files of the newest."""
    try:
        copies = simboard.factory.read_copies(emmc)
    except (ValueError, OSError):
        return []
    newest = simboard.factory.newest(copies)
    lines = []
    for copy in copies:
        state = (f"seq {copy.seq}, archive {copy.tarsize} bytes" if copy.valid
                 else "no valid copy")
        lines.append(f"factory:  copy {copy.index}: {state}" +
                     ("  (newest)" if copy.index == newest else ""))
    if newest != simboard.factory.NO_COPY:
        try:
            names = sorted(simboard.factory.contents(copies[newest]))
        except simboard.factory.TreeError as err:
            names = [f"(not readable: {err})"]
        shown = ", ".join(names[:16]) + (f", ... {len(names) - 16} more" if len(names) > 16 else "")
        lines.append(f"          files: {shown}")
    return lines


_shown = [-1]


def show_progress(line):
    """Shows what the progress pipe carries, the image write in steps of 10%."""
    if line.startswith("PROGRESS "):
        percent = int(line.split()[1])
        if percent // 10 > _shown[0] // 10 or (percent == 100 and _shown[0] != 100):
            _shown[0] = percent
            sys.stderr.write(f"\033[1m[board] image write {percent:>3}%\033[m\n")
    else:
        sys.stderr.write(f"\033[1m[board] progress pipe: {line}\033[m\n")
    sys.stderr.flush()


# ------------------------------------------------------------------ commands

def package_paths(image, tools):
    """The paths of the image and the tool archive in the sandbox, and the files there."""
    image_arg = IMAGE_IN_SANDBOX.format(image.name)
    tools_arg = IMAGE_IN_SANDBOX.format(tools.name)
    if image_arg == tools_arg:
        tools_arg = IMAGE_IN_SANDBOX.format("tools-" + tools.name)
    return [image_arg, tools_arg], {image_arg: image, tools_arg: tools}


def run_package(image, tools, args, extra_args=()):
    keep = args.work is not None
    work = Path(args.work) if keep else Path(tempfile.mkdtemp(prefix="simboard-"))
    work.mkdir(parents=True, exist_ok=True)
    if args.again and not keep:
        raise SystemExit("simboard: --again needs --work DIR of an earlier run")
    if not args.again:
        shutil.rmtree(work / "board", ignore_errors=True)  # a kept board of an earlier run
    try:
        setup = Setup(work=work, run_options={})
        board = make_board(args, setup)
        if not args.progress_reader:
            board.linger = 3.0  # the install UI may finish drawing a failure
        image, tools = Path(image).resolve(), Path(tools).resolve()
        place_factory_data(board, setup, image)
        paths, files = package_paths(image, tools)
        result = simboard.run(
            board, work / "board", [*paths, *extra_args], files=files, fwinst=args.fwinst,
            emulator=args.emulator.split() if args.emulator else (), preload=args.preload,
            live=not args.quiet, progress_reader=args.progress_reader,
            on_progress=None if args.quiet else show_progress, again=args.again,
            **setup.run_options)
        report(result, board, image, tools, work, keep, args.show_log)
        return 0 if result.restarted or result.status == 0 else 1
    except (simboard.SandboxError, ValueError, OSError) as err:
        print(f"simboard: {err}", file=sys.stderr)
        return 2
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)


REFERENCE_UI = REPO / "tools" / "install_ui" / "install_ui.py"


def demo_ui_archives():
    """UI archives for the demo package ({"customer.tar": bytes, ...}) and the display
    the demo board needs for them: the reference install UI on a framebuffer."""
    return {"customer.tar": simboard.tar_bytes({"install_UI.exe": REFERENCE_UI})}, "fb"


def build_demo_package(where, factory=False):
    """A sample package: a 64 MiB image with a GPT and some mapped data, its block
    map, a boot code and the UI archives of demo_ui_archives(); with `factory`, the
    marker that asks for a factory install."""
    image = simboard.build_image(
        where / "install.img", 64 * MIB,
        partitions=[("boot", 2048, 18431), ("factory", 18432, 22527),
                    ("rootfs", 22528, 88063), ("data", 88064, 129023)],
        data={2048 * 512: simboard.random_bytes(2 * MIB, seed=11),
              22528 * 512: simboard.random_bytes(12 * MIB, seed=12),
              40 * MIB: simboard.random_bytes(3 * MIB, seed=13)})
    bmap = simboard.build_bmap(image)
    archives, display = demo_ui_archives()
    tools = simboard.build_tools(
        where / "tools.tar", bmap=bmap, bootcode=simboard.random_bytes(96 * 1024, seed=14),
        customer=archives.get("customer.tar"), customer_drm=archives.get("customer_drm.tar"),
        factory=True if factory else None)
    return image, tools, display


def main():
    parser = argparse.ArgumentParser(prog="simboard", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="install a package on the simulated board")
    run.add_argument("image", help="the install image")
    run.add_argument("tools", help="the tool archive")
    run.add_argument("extra", nargs="*", help="further arguments for fwinst")
    add_board_options(run)
    demo = commands.add_parser("demo", help="build a sample package and install it")
    add_board_options(demo)
    package = commands.add_parser("package", help="build the sample package into a directory")
    package.add_argument("dir", help="where install.img, install.bmap and tools.tar go")
    package.add_argument("--factory", action="store_true", help="ask for a factory install")
    cuts = commands.add_parser("powercut", help="install a package with the storage journal "
                               "on and explore the power cuts of the run")
    cuts.add_argument("image", help="the install image")
    cuts.add_argument("tools", help="the tool archive")
    cuts.add_argument("extra", nargs="*", help="further arguments for fwinst")
    add_board_options(cuts)
    powercut_command.add_arguments(cuts)
    args = parser.parse_args()
    if args.command == "package":
        where = Path(args.dir)
        where.mkdir(parents=True, exist_ok=True)
        image, tools, _ = build_demo_package(where, factory=args.factory)
        print(f"{image}\n{tools}")
        return 0
    # A second reader of the progress pipe would take lines from the install UI.
    args.progress_reader = True

    if args.command == "run":
        return run_package(args.image, args.tools, args, args.extra)
    if args.command == "powercut":
        return powercut_command.run(args, sys.modules[__name__])
    with tempfile.TemporaryDirectory(prefix="simboard-demo-") as where:
        image, tools, display = build_demo_package(Path(where), factory=bool(args.factory_data))
        if display and args.display == "none":
            args.display = display
        args.progress_reader = args.display == "none"
        print(f"simboard demo: package {image.name} ({human(image.stat().st_size)}), "
              f"{tools.name}; board {args.family!r}, eMMC {args.emmc_size}\n")
        return run_package(image, tools, args)
