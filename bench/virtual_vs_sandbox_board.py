#!/usr/bin/python3
"""The virtual board's time per install against the sandbox board's, on the same package.

Each round installs the demo package (a 64 MiB image, 17 MiB mapped, a 96 KiB boot code) and
its factory install (onto a board whose copy 0 holds its data) on both tiers, alternating: the sandbox board (the host build, build/fwinst, on the eMMC model)
and the virtual board (the armhf static test build, build-armhf-test/fwinst, on a real ARM
kernel in QEMU under software emulation: boot, install, restart). Both boards have a 120 MiB
user area and 4 MiB boot partitions. It checks that both tiers give the same verdict (a
restart, the block map's ranges holding the image, both boot partitions holding the boot
code, the factory copies and their files) and reports the median times per install and
their ratio (virtual / sandbox).

With --cuts N it then runs `simboard vm --cut N` on a factory install of the demo package
and reports the cuts, the violations outside the image-write window (goal: 0) and the time
per cut.

    bench/virtual_vs_sandbox_board.py [--rounds 3] [--cuts 0] [--jobs J]   (--rounds 0: cuts only)
        [--fwinst build/fwinst] [--vm-fwinst build-armhf-test/fwinst]
"""

import argparse
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

import simboard  # noqa: E402
from simboard import MIB  # noqa: E402
from simboard import factory as fd  # noqa: E402
from simboard import cli, options  # noqa: E402
from simboard.packages import member_of  # noqa: E402
from simboard.vm import board as vmboard  # noqa: E402
from simboard.vm import cuts  # noqa: E402

FAMILY = "KSV Rowan\n"
EMMC = 120 * MIB


def verdict(result, image, tools):
    """What both tiers must agree on."""
    bmap = result.work / "bench.bmap"
    bmap.write_bytes(member_of(tools, "install.bmap"))
    ranges = simboard.mapped_ranges(bmap)
    bootcode = member_of(tools, "boot_emmc.bind.bin")
    boots = tuple(part.read_bytes()[:len(bootcode)] == bootcode
                  for part in (result.boot0, result.boot1))
    exact = all(simboard.ranges_equal(image, result.emmc, r) for r in ranges)
    copies = [(c.valid, c.seq, sorted(fd.contents(c)) if c.valid else None)
              for c in fd.read_copies(result.emmc)]
    return {"restarted": result.restarted, "image in place": exact, "boot code": boots,
            "factory copies": copies}


def make_board(image, factory_data=None):
    """The board of both tiers; with factory data, the image's table and a copy 0 of it."""
    board = simboard.Board(family=FAMILY, emmc_size=EMMC)
    if factory_data:
        with open(image, "rb") as source:
            board.emmc_data[0] = source.read(options.GPT_BYTES)
        board.factory = {0: (40, factory_data)}
    return board


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cuts", type=int, default=0, metavar="N")
    parser.add_argument("--jobs", type=int, default=cuts.jobs_default())
    parser.add_argument("--fwinst", default=str(REPO / "build" / "fwinst"))
    parser.add_argument("--vm-fwinst", default=str(REPO / "build-armhf-test" / "fwinst"))
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="bench-vm-", dir=REPO / "build"))
    try:
        for name in ("demo", "factory"):
            (work / name).mkdir()
        packages = {"demo": cli.build_demo_package(work / "demo")[:2],
                    "factory": cli.build_demo_package(work / "factory", factory=True)[:2]}
        data = work / "factory-data"
        (data / "calibration").mkdir(parents=True)
        (data / "mac.txt").write_text("00:11:22:33:44:55\n")
        (data / "calibration" / "panel.bin").write_bytes(simboard.random_bytes(3000, 5))
        times = {"sandbox": [], "virtual": []}
        for round_ in range(args.rounds):
            for name, (image, tools) in packages.items():
                files = {"/pkg/install.img": image, "/pkg/tools.tar": tools}
                expected = None
                for tier in times:
                    board = make_board(image, data if name == "factory" else None)
                    where = work / f"{tier}{round_}"
                    began = time.monotonic()
                    if tier == "sandbox":
                        result = simboard.run(board, where, list(files), fwinst=args.fwinst,
                                              files=files, progress_reader=True)
                    else:
                        result, _ = vmboard.run(board, where, list(files),
                                                fwinst=args.vm_fwinst, files=files)
                    times[tier].append(time.monotonic() - began)
                    found = verdict(result, image, tools)
                    shutil.rmtree(where, ignore_errors=True)
                    print(f"round {round_ + 1} {name:8} {tier:8} {times[tier][-1]:6.1f} s  "
                          f"{found}", flush=True)
                    if expected is None:
                        expected = found
                    elif found != expected:
                        print(f"the tiers differ on {name}: sandbox {expected}, virtual {found}")
                        return 1
        if args.rounds:
            sandbox, virtual = (statistics.median(times[t]) for t in ("sandbox", "virtual"))
            print(f"median per install: sandbox board {sandbox:.1f} s, virtual board "
                  f"{virtual:.1f} s; ratio virtual / sandbox {virtual / sandbox:.1f}")

        if args.cuts:
            factory_image, factory_tools = packages["factory"]
            board = make_board(factory_image, data)
            began = time.monotonic()
            summary = cuts.series(
                board, work / "cuts", ["/pkg/install.img", "/pkg/tools.tar"],
                {"/pkg/install.img": factory_image, "/pkg/tools.tar": factory_tools},
                fwinst=args.vm_fwinst, count=args.cuts, jobs=args.jobs, factory=True,
                bootcode=member_of(factory_tools, "boot_emmc.bind.bin"),
                say=lambda line: print(line, flush=True))
            spent = time.monotonic() - began
            print(cuts.text(summary))
            print(f"{args.cuts} cuts in {spent:.0f} s with {args.jobs} boards side by side: "
                  f"{spent / max(1, args.cuts):.1f} s per cut; violations outside the "
                  f"window {summary['violations']} (goal 0)")
            if summary["violations"]:
                return 1
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
