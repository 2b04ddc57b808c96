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
import tempfile
from pathlib import Path

import simboard
from simboard import MIB, options
from simboard.options import REPO, add_board_options
from simboard.packages import UI_ARCHIVE, UI_ARCHIVE_DRM, UI_PROGRAM
from simboard.powercut import command as powercut_command
from simboard.run_report import human, report, show_progress
from simboard.vm import command as vm_command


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
    """UI archives for the demo package ({UI_ARCHIVE: bytes, ...}) and the display the demo
    board needs for them: the reference install UI on a framebuffer."""
    return {UI_ARCHIVE: simboard.tar_bytes({UI_PROGRAM: REFERENCE_UI})}, "fb"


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
        customer=archives.get(UI_ARCHIVE), customer_drm=archives.get(UI_ARCHIVE_DRM),
        factory=True if factory else None)
    return image, tools, display


def add_package_command(commands, name, help_text):
    """A command on a package: IMAGE TOOLS [further arguments for fwinst], board options."""
    command = commands.add_parser(name, help=help_text)
    command.add_argument("image", help="the install image")
    command.add_argument("tools", help="the tool archive")
    command.add_argument("extra", nargs="*", help="further arguments for fwinst")
    add_board_options(command)
    return command


def add_vm_command(commands):
    """simboard vm: the virtual board (simboard/vm/)."""
    vm = add_package_command(commands, "vm", "install a package on the virtual board: a real "
                             "ARM kernel in QEMU on an emulated eMMC")
    vm_command.add_arguments(vm)
    vm.set_defaults(handler=vm_command.run)


def main():
    parser = argparse.ArgumentParser(prog="simboard", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    add_package_command(commands, "run", "install a package on the simulated board")
    demo = commands.add_parser("demo", help="build a sample package and install it")
    add_board_options(demo)
    package = commands.add_parser("package", help="build the sample package into a directory")
    package.add_argument("dir", help="where install.img, install.bmap and tools.tar go")
    package.add_argument("--factory", action="store_true", help="ask for a factory install")
    cuts = add_package_command(commands, "powercut", "install a package with the storage "
                               "journal on and explore the power cuts of the run")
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
