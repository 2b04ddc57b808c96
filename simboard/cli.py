"""simboard: dry runs of real fwinst packages on the simulated board.

    simboard run IMAGE TOOLS [board options]   the package as the board would install it
    simboard demo [board options]              a sample package, built and run
    simboard package DIR [--factory]           the sample package, built into DIR
    simboard powercut IMAGE TOOLS [board options] [--json] [--timeline FILE.svg]
                                               the power cuts of the package's install
    simboard vm IMAGE TOOLS [board options] [--cut N [--json]]
                                               the package on the virtual board (QEMU)

The console is shown live, the image write's progress as it arrives in the
progress pipe, then a report: the result, what was written where, the log on
the stick. fwinst only ever runs inside the board's sandbox or the virtual board's QEMU.
"""

import argparse
import os
import sys
import tempfile
from pathlib import Path

import simboard
from simboard import MIB, options
from simboard.options import REPO, add_board_options
from simboard.packages import member_head, member_of
from simboard.powercut import command as powercut_command
from simboard.vm import command as vm_command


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
    # A boot code larger than the partition cannot be in it: no more of it is read.
    bootcode = member_head(tools, "boot_emmc.bind.bin", board.boot_size + 1)
    for name, path in (("boot0", result.boot0), ("boot1", result.boot1)):
        written = simboard.changed_ranges(board.boot_pattern or b"\x00", path)
        total = sum(e - s for s, e in written)
        where = f" at {written[0][0]:#x}-{written[-1][1]:#x}" if written else ""
        line = f"{name}:    {total} bytes changed{where}"
        if bootcode and bootcode[0]:
            size, head = bootcode
            with open(path, "rb") as part:
                holds = size <= board.boot_size and part.read(len(head)) == head
            line += (", starts with" if holds else ", does not start with") + \
                f" boot_emmc.bind.bin ({size} bytes)"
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

def run_package(image, tools, args, extra_args=()):
    if args.again and args.work is None:
        raise SystemExit("simboard: --again needs --work DIR of an earlier run")

    def body(work, keep):
        setup = options.Setup(work=work, run_options={})
        package = Path(image).resolve(), Path(tools).resolve()
        board, paths, files = options.package_board(args, setup, *package)
        if not args.progress_reader:
            board.linger = 3.0  # the install UI may finish drawing a failure
        result = simboard.run(
            board, work / "board", [*paths, *extra_args], files=files, fwinst=args.fwinst,
            emulator=args.emulator.split() if args.emulator else (), preload=args.preload,
            live=not args.quiet, progress_reader=args.progress_reader,
            on_progress=None if args.quiet else show_progress, again=args.again,
            **setup.run_options)
        report(result, board, *package, work, keep, args.show_log)
        return 0 if result.restarted or result.status == 0 else 1
    return options.in_work_directory(args, "simboard-", body, again=args.again)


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


def add_vm_command(commands):
    """simboard vm: the virtual board (simboard/vm/)."""
    vm = commands.add_parser("vm", help="install a package on the virtual board: a real ARM "
                             "kernel in QEMU on an emulated eMMC")
    vm.add_argument("image", help="the install image")
    vm.add_argument("tools", help="the tool archive")
    vm.add_argument("extra", nargs="*", help="further arguments for fwinst")
    add_board_options(vm)
    vm_command.add_arguments(vm)
    vm.set_defaults(handler=lambda args: vm_command.run(args, sys.modules[__name__]))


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
    add_vm_command(commands)
    args = parser.parse_args()
    if getattr(args, "handler", None):
        return args.handler(args)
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
        return powercut_command.run(args)
    with tempfile.TemporaryDirectory(prefix="simboard-demo-") as where:
        image, tools, display = build_demo_package(Path(where), factory=bool(args.factory_data))
        if display and args.display == "none":
            args.display = display
        args.progress_reader = args.display == "none"
        print(f"simboard demo: package {image.name} ({human(image.stat().st_size)}), "
              f"{tools.name}; board {args.family!r}, eMMC {args.emmc_size}\n")
        return run_package(image, tools, args)
