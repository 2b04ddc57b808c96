#!/usr/bin/python3
"""What the durable writes cost: a whole factory install with the installer before the
flush points were added (each factory copy in one dd, the boot partitions without an fsync)
against the current one, alternating, in one run, on the eMMC write-speed model.

The install: a 512 MiB image with 128 MiB mapped and a factory partition whose first half
holds a copy of the image's own content, onto a board whose copy 0 holds its data: four
factory flushes, the most a factory install makes.

The image write's time varies from run to run by more than the whole cost looked for: the
blkio throttle does not see the writeback that the kernel's flusher threads do, and how much
escapes it differs per run. Both installers run the same bmaptool command, and the steps that
changed all come after it, so each run is also timed from the end of bmaptool (a stand-in on
the board's PATH notes the moment) to the restart. Reported: the ratio of the medians of the
whole installs (current / before), and the ratio with the image write's noise taken out:
(median whole install before + difference of the medians after the image write) / median
whole install before. Goal: <= 1.01.

    bench/factory_install_durability.py [--rounds 10] [--emmc-write-mbps 100]
        [--old-fwinst PATH | --old-rev REV] [--fwinst build/fwinst] [--work DIR]

Without --old-fwinst the installer of --old-rev (default: the last commit before the
durable writes) is built in a temporary worktree.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

import simboard  # noqa: E402
from simboard import MIB  # noqa: E402
from simboard import factory as fd  # noqa: E402

# The commit before "Boot partitions: each copy durable ..." and "Factory flush: the archive
# written and durable before its trailer ...".
OLD_REV = "9cf7524"
IMAGE_SIZE = 512 * MIB
PARTITIONS = [("boot", 2048, 8191), ("factory", 8192, 16383),
              ("rootfs", 16384, IMAGE_SIZE // 512 - 2048)]
FACTORY = 8192 * 512
DATA_RANGES = [(16 * MIB + n * 31 * MIB, 8 * MIB) for n in range(16)]
BOARD_DATA = {"mac.txt": "00:11:22:33:44:55\n", "calibration": None,
              "calibration/panel.bin": simboard.random_bytes(3000, seed=11)}
# bmaptool as the board has it, noting when it ends.
STAND_IN = """#!/bin/sh
/usr/bin/bmaptool "$@"
status=$?
date +%s.%N > /tmp/.bmaptool_end
exit $status
"""
NEW_CONTENT = {"pq": None, "pq/table.bin": simboard.random_bytes(5000, seed=14),
               "edid_checksum.bin": b"\x02new-edid"}


def build_old(rev, where):
    """The installer of `rev`, built in a temporary worktree under `where`."""
    tree = where / "old-tree"
    subprocess.run(["git", "-C", str(REPO), "worktree", "add", "--detach", str(tree), rev],
                   check=True, capture_output=True)
    try:
        subprocess.run(["cmake", "-S", str(tree), "-B", str(where / "old-build"),
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True, capture_output=True)
        subprocess.run(["cmake", "--build", str(where / "old-build"), "--target", "fwinst",
                        "-j8"], check=True, capture_output=True)
    finally:
        subprocess.run(["git", "-C", str(REPO), "worktree", "remove", "--force", str(tree)],
                       capture_output=True)
    return where / "old-build" / "fwinst"


def build_package(where):
    where.mkdir(parents=True, exist_ok=True)
    data = {offset: simboard.random_bytes(length, seed=offset) for offset, length in DATA_RANGES}
    data[FACTORY] = fd.copy_image(NEW_CONTENT, 1)
    image = simboard.build_image(where / "install.img", IMAGE_SIZE, partitions=PARTITIONS,
                                 data=data)
    bmap = simboard.build_bmap(image)
    tools = simboard.build_tools(where / "tools.tar", bmap=bmap, factory=True,
                                 bootcode=simboard.random_bytes(96 * 1024, seed=3))
    old_emmc = simboard.build_image(where / "old_emmc.img", IMAGE_SIZE, partitions=PARTITIONS)
    return image, tools, old_emmc


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--emmc-write-mbps", type=float, default=100.0)
    parser.add_argument("--fwinst", default=os.environ.get("FWINST") or str(REPO / "build/fwinst"))
    parser.add_argument("--old-fwinst", default=None)
    parser.add_argument("--old-rev", default=OLD_REV)
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("the eMMC write-speed model needs a loop device: run as root")

    work = Path(args.work or tempfile.mkdtemp(prefix="simboard-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        old = args.old_fwinst or build_old(args.old_rev, work)
        image, tools, old_emmc = build_package(work / "package")
        stand_in = work / "bmaptool"
        stand_in.write_text(STAND_IN)
        stand_in.chmod(0o755)
        files = {"/pkg/install.img": image, "/pkg/tools.tar": tools,
                 "/opt/bench/bin/bmaptool": stand_in}
        env = {"PATH": "/opt/bench/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
                       "/sbin:/bin"}
        board = simboard.Board(family="KSV Rowan\n", emmc_size=IMAGE_SIZE, loop=True,
                               emmc_from=str(old_emmc), factory={0: (40, BOARD_DATA)},
                               emmc_write_bps=round(args.emmc_write_mbps * 1e6))
        installers = {"before": old, "current": args.fwinst}
        times = {kind: [] for kind in installers}
        after = {kind: [] for kind in installers}

        def once(kind, n):
            where = work / f"{kind}{n}"
            result = simboard.run(board, where, ["/pkg/install.img", "/pkg/tools.tar"],
                                  files=files, env=env, fwinst=installers[kind])
            ended = time.time()
            if not result.restarted:
                sys.exit(f"{kind} run {n} ended with status {result.status}:\n"
                         f"{result.console[-3000:]}")
            copies = fd.read_copies(result.emmc)
            if not all(c.valid for c in copies):
                sys.exit(f"{kind} run {n} left an invalid copy")
            bmaptool_end = float((result.tmp / ".bmaptool_end").read_text())
            shutil.rmtree(where)
            return result, ended - bmaptool_end

        once("current", "-warm")
        for n in range(args.rounds):
            for kind in (("before", "current") if n % 2 == 0 else ("current", "before")):
                result, rest = once(kind, n)
                times[kind].append(result.seconds)
                after[kind].append(rest)
                print(f"round {n + 1:2} {kind:8} {result.seconds:7.3f} s, {rest:6.3f} s after "
                      "the image write, "
                      f"{(result.throttled_bytes or 0) / MIB:6.1f} MiB through the throttle",
                      flush=True)
        before = statistics.median(times["before"])
        current = statistics.median(times["current"])
        pairs = [c / b for c, b in zip(times["current"], times["before"])]
        rest_before = statistics.median(after["before"])
        rest_current = statistics.median(after["current"])
        print()
        print(f"factory install, image {IMAGE_SIZE // MIB} MiB with 128 MiB mapped, four "
              f"flushes, eMMC write-speed model {args.emmc_write_mbps:g} MB/s, "
              f"{args.rounds} rounds each (goal: ratio <= 1.01)")
        print(f"  before the flush points  median {before:.3f} s  "
              f"[{min(times['before']):.3f} .. {max(times['before']):.3f}]")
        print(f"  current                  median {current:.3f} s  "
              f"[{min(times['current']):.3f} .. {max(times['current']):.3f}]")
        print(f"  ratio current / before: {current / before:.4f} of the medians, "
              f"{statistics.median(pairs):.4f} median of the rounds' own ratios; "
              f"{1000 * (current - before):+.0f} ms")
        print(f"  after the image write (boot partitions, factory flushes, log, restart): "
              f"before {rest_before:.3f} s, current {rest_current:.3f} s, "
              f"{1000 * (rest_current - rest_before):+.1f} ms")
        print(f"  ratio with the image write's noise taken out: "
              f"{(before + rest_current - rest_before) / before:.4f}")
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
