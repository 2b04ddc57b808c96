"""simboard vm IMAGE TOOLS [board options]: the package installed on the virtual board (a
real ARM kernel in QEMU on an emulated eMMC), with the report of `simboard run`."""

import sys
from pathlib import Path

from .. import options
from ..run_report import report, show_progress
from . import board as vmboard
from . import cuts, setup

DEFAULT_FWINST = setup.ARMHF_BUILD / "fwinst"

# Board options the virtual board cannot honour, with the value that means "not asked".
UNSUPPORTED = {
    "protect": (None, "its card does not refuse protected writes"),
    "journal": (False, "it keeps no storage journal"),
    "journal_data": (None, "it keeps no storage journal"),
    "life_time": (None, "its card reports a life time of 0"),
    "display": ("none", "it has no display"),
    "tee": (None, "it has no TEE node"),
    "emmc_write_mbps": (None, "its card writes at the emulator's pace"),
    "again": (False, "each run starts a new board"),
    "emulator": (None, "the installer runs on the emulated ARM core"),
    "preload": ([], "the installer is static"),
}


def add_arguments(parser):
    parser.set_defaults(life_time=None, display="none", loop=False,
                        fwinst=str(DEFAULT_FWINST))
    parser.add_argument("--timeout", type=float, default=vmboard.DEFAULT_TIMEOUT, metavar="S",
                        help="end the board after S seconds (default %(default)s)")
    parser.add_argument("--cut", type=int, default=0, metavar="N",
                        help="N power cuts: the install N times, QEMU ended at a different "
                             "moment of each, every card judged")
    parser.add_argument("--json", action="store_true", help="the cut series' findings as JSON")
    parser.add_argument("--jobs", type=int, default=cuts.jobs_default(), metavar="J",
                        help="boards run side by side in a cut series (default %(default)s)")


def refused_options(args):
    for name, (unset, why) in UNSUPPORTED.items():
        if why and getattr(args, name, unset) != unset:
            yield f"--{name.replace('_', '-')}: the virtual board cannot ({why})"


def card_line(board, process):
    return (f"card:     QEMU eMMC, user area {board.emmc_size >> 20} MiB, boot partitions "
            f"{board.boot_size >> 10} KiB each; the board ran {process.seconds:.1f} s "
            "(boot, install, end)")


def run(args):
    """The command."""
    refused = list(refused_options(args))
    if refused:
        print("simboard vm: " + "\nsimboard vm: ".join(refused), file=sys.stderr)
        return 2
    if args.cut:
        return cuts.run(args)

    def body(work, keep):
        setup = options.Setup(work=work, run_options={})
        image, tools = Path(args.image).resolve(), Path(args.tools).resolve()
        board, paths, files = options.package_board(args, setup, image, tools)
        result, process = vmboard.run(
            board, work / "board", [*paths, *args.extra], fwinst=args.fwinst, files=files,
            env=setup.run_options.get("env"), live=not args.quiet, timeout=args.timeout,
            on_progress=None if args.quiet else show_progress)
        report(result, board, image, tools, work, keep, args.show_log)
        print(card_line(board, process))
        if result.timed_out:
            tail = "\n".join(result.console.splitlines()[-20:])
            print(f"console:  the last lines\n{tail}")
        return 0 if result.restarted or result.status == 0 else 1
    return options.in_work_directory(args, "simboard-vm-", body)
