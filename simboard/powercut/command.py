"""simboard powercut IMAGE TOOLS [board options]: installs a package with the storage journal
on, explores the power cuts of the run and reports them. Exit status 1 on a violation."""

import json
import sys
from pathlib import Path

import simboard
from simboard import options
from simboard.card import device_files
from simboard.packages import BOOT_CODE, FACTORY_MARKER, member_head
from .explore import DEFAULT_RATE, Limits, explore
from . import report, timeline


def add_arguments(parser):
    parser.add_argument("--json", action="store_true", help="the findings as JSON on stdout")
    parser.add_argument("--timeline", metavar="FILE.svg", default=None,
                        help="draw the run, its flush points and the states explored")
    parser.add_argument("--seed", type=int, default=0, help="seed of the sampled states")
    parser.add_argument("--per-epoch", type=int, default=Limits.per_epoch, metavar="N",
                        help="states tried at most at each flush point (default %(default)s)")


def start_of(result):
    """The devices as a journaled run found them: {device: host file}."""
    return {dev: path for dev, path in device_files(result.start).items() if path.is_file()}


def run(args):
    """The command."""
    problem = timeline.missing() if args.timeline else None
    if problem:
        print(f"simboard: {problem}", file=sys.stderr)
        return 2

    def body(work, keep):
        setup = options.Setup(work=work, run_options={})
        image, tools = Path(args.image).resolve(), Path(args.tools).resolve()
        board, paths, files = options.package_board(args, setup, image, tools)
        board.journal = True
        # On a new board the eMMC has no table yet: the flushes write where the image puts it.
        board.journal_tables = (image,)
        result = simboard.run(
            board, work / "board", [*paths, *args.extra], files=files, fwinst=args.fwinst,
            emulator=args.emulator.split() if args.emulator else (), preload=args.preload,
            **setup.run_options)
        factory = member_head(tools, FACTORY_MARKER, 0) is not None
        # The boot code as far as a boot partition holds it.
        bootcode = member_head(tools, BOOT_CODE, board.boot_size)
        found = explore(result.journal, start_of(result), factory=factory,
                        bootcode=bootcode[1] if bootcode else None,
                        limits=Limits(seed=args.seed, per_epoch=args.per_epoch),
                        rate=board.emmc_write_bps or DEFAULT_RATE)
        outcome = ("restarted" if result.restarted else "failed" if result.failed else
                   f"ended with status {result.status}")
        if args.json:
            summary = found.as_dict()
            summary["run"] = {"outcome": outcome, "status": result.status,
                              "journal_records": len(result.journal)}
            json.dump(summary, sys.stdout, indent=1)
            print()
        else:
            print(f"run:      {outcome}, {len(result.journal):,} journal records")
            print(report.text(found))
        if args.timeline:
            timeline.draw(found, args.timeline, title=f"power cuts of {image.name}")
            if not args.json:
                print(f"timeline: {args.timeline}")
        return 1 if found.violations or found.unjudged else 0
    return options.in_work_directory(args, "simboard-powercut-", body)
