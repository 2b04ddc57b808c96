"""simboard powercut IMAGE TOOLS [board options]: installs a package with the storage journal
on, explores the power cuts of the run and reports them. Exit status 1 on a violation."""

import json
import shutil
import sys
import tempfile
from pathlib import Path

from ..packages import member_of
from .explore import DEFAULT_RATE, Limits, explore
from . import report

START_FILES = {"mmcblk0": "emmc.img", "mmcblk0boot0": "boot0", "mmcblk0boot1": "boot1"}


def add_arguments(parser):
    parser.add_argument("--json", action="store_true", help="the findings as JSON on stdout")
    parser.add_argument("--timeline", metavar="FILE.svg", default=None,
                        help="draw the run, its flush points and the states explored")
    parser.add_argument("--seed", type=int, default=0, help="seed of the sampled states")
    parser.add_argument("--per-epoch", type=int, default=Limits.per_epoch, metavar="N",
                        help="states tried at most at each flush point (default %(default)s)")


def start_of(result):
    """The devices as a journaled run found them: {device: host file}."""
    found = {dev: result.start / name for dev, name in START_FILES.items()}
    return {dev: path for dev, path in found.items() if path.is_file()}


def run(args, cli):
    """The command; `cli` is simboard.cli (board options, package placement)."""
    import simboard
    keep = args.work is not None
    work = Path(args.work) if keep else Path(tempfile.mkdtemp(prefix="simboard-powercut-"))
    work.mkdir(parents=True, exist_ok=True)
    shutil.rmtree(work / "board", ignore_errors=True)  # a kept board of an earlier run
    try:
        setup = cli.Setup(work=work, run_options={})
        board = cli.make_board(args, setup)
        image, tools = Path(args.image).resolve(), Path(args.tools).resolve()
        cli.place_factory_data(board, setup, image)
        board.journal = True
        # On a new board the eMMC has no table yet: the flushes write where the image puts it.
        board.journal_tables = (image,)
        paths, files = cli.package_paths(image, tools)
        result = simboard.run(
            board, work / "board", [*paths, *args.extra], files=files, fwinst=args.fwinst,
            emulator=args.emulator.split() if args.emulator else (), preload=args.preload,
            **setup.run_options)
        factory = member_of(tools, "install_factory.txt") is not None
        found = explore(result.journal, start_of(result), factory=factory,
                        bootcode=member_of(tools, "boot_emmc.bind.bin"),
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
            from . import timeline
            timeline.draw(found, args.timeline, title=f"power cuts of {image.name}")
            if not args.json:
                print(f"timeline: {args.timeline}")
        return 1 if found.violations or found.unjudged else 0
    except (simboard.SandboxError, ValueError, OSError) as err:
        print(f"simboard: {err}", file=sys.stderr)
        return 2
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
