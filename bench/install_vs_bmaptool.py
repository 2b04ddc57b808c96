#!/usr/bin/python3
"""A whole install on the simulated board against a bare `bmaptool copy`.

Both run in the same kind of sandbox onto the same kind of target (a fresh
512 MiB eMMC: a loop device as root, else a plain file), with the same image of
which about a quarter is mapped, alternating, in one run. Reported: the ratio
of the medians (install / bare copy; goal <= 1.05) and the peak memory of the
fwinst process itself (VmHWM sampled from /proc every 2 ms until it ends: its
own resident high-water mark, children not counted; goal <= 8 MiB).

Two targets: the loop device unthrottled (it writes into the host's page cache at
several hundred MiB/s) and the same with an eMMC write-speed model, a blkio
throttle on the loop device for the whole sandbox of either kind of run
(--emmc-write-mbps, default 100 MB/s; 0 leaves it out). The throttle covers the
writes the tools submit themselves (bmaptool's fsync every few MiB); writeback by
the kernel's flusher threads escapes it, so the bytes that went through it are
reported too.

    bench/install_vs_bmaptool.py [--rounds 10] [--emmc-write-mbps 100] [--fwinst build/fwinst]
                                 [--work DIR]
"""

import argparse
import dataclasses
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

import simboard  # noqa: E402
from simboard import MIB  # noqa: E402

IMAGE_SIZE = 512 * MIB
# Mapped data: 16 ranges of 8 MiB spread over the image (128 MiB, a quarter).
DATA_RANGES = [(4 * MIB + n * 31 * MIB, 8 * MIB) for n in range(16)]


def build_package(where, size=IMAGE_SIZE, ranges=DATA_RANGES):
    where.mkdir(parents=True, exist_ok=True)
    data = {offset: simboard.random_bytes(length, seed=offset) for offset, length in ranges}
    image = simboard.build_image(where / "install.img", size,
                                 partitions=[("rootfs", 2048, size // 512 - 2048)], data=data)
    bmap = simboard.build_bmap(image)
    tools = simboard.build_tools(where / "tools.tar", bmap=bmap)
    return image, bmap, tools


def measure(work, package, board, rounds, fwinst, label):
    """Alternates installs and bare copies of `package`; returns the times and peaks."""
    image, bmap, tools = package
    files = {"/pkg/install.img": image, "/pkg/tools.tar": tools, "/pkg/install.bmap": bmap}
    kinds = {
        "install": dict(args=["/pkg/install.img", "/pkg/tools.tar"], sample_memory=True),
        "bare": dict(args=["copy", "/pkg/install.img", "--bmap", "/pkg/install.bmap",
                           "/dev/mmcblk0"], program=["bmaptool"]),
    }
    times = {kind: [] for kind in kinds}
    peaks = []
    throttled = {kind: [] for kind in kinds}

    def once(kind, n):
        where = work / f"{label}-{kind}{n}"
        result = simboard.run(board, where, files=files, fwinst=fwinst, **kinds[kind])
        expected = simboard.RESTART_STATUS if kind == "install" else 0
        if result.status != expected:
            sys.exit(f"{kind} run {n} ended with status {result.status}:\n{result.console}")
        shutil.rmtree(where)
        return result

    once("bare", "-warm")  # the image into the page cache for both
    for n in range(rounds):
        for kind in (("install", "bare") if n % 2 == 0 else ("bare", "install")):
            result = once(kind, n)
            times[kind].append(result.seconds)
            if kind == "install" and result.peak_kib:
                peaks.append(result.peak_kib)
            note = ""
            if result.throttled_bytes is not None:
                throttled[kind].append(result.throttled_bytes)
                note = f"  {result.throttled_bytes / MIB:6.1f} MiB through the throttle"
            print(f"{label} round {n + 1:2} {kind:8} {result.seconds:7.3f} s{note}", flush=True)
    return times, peaks, throttled


def throttle_summary(throttled, mapped):
    return "\n".join(f"  through the throttle ({kind}): "
                     f"{min(values) / MIB:.1f} .. {max(values) / MIB:.1f} MiB "
                     f"of {mapped / MIB:.1f} MiB mapped"
                     for kind, values in throttled.items() if values)


def summary(times):
    pairs = [i / b for i, b in zip(times["install"], times["bare"])]
    install = statistics.median(times["install"])
    bare = statistics.median(times["bare"])
    lines = [f"  install (fwinst)  median {install:.3f} s  "
             f"[{min(times['install']):.3f} .. {max(times['install']):.3f}]",
             f"  bare bmaptool     median {bare:.3f} s  "
             f"[{min(times['bare']):.3f} .. {max(times['bare']):.3f}]",
             f"  ratio install / bare copy: {install / bare:.3f} of the medians, "
             f"{min(times['install']) / min(times['bare']):.3f} of the fastest runs, "
             f"{statistics.median(pairs):.3f} median of the rounds' own ratios",
             f"  the installer's own share: {1000 * (install - bare):.0f} ms of the medians"]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--fwinst", default=os.environ.get("FWINST") or str(REPO / "build/fwinst"))
    parser.add_argument("--work", default=None, help="directory for the package and boards")
    parser.add_argument("--loop", action=argparse.BooleanOptionalAction,
                        default=os.geteuid() == 0, help="eMMC as a loop device (default as root)")
    parser.add_argument("--direct-io", action="store_true",
                        help="the loop device writes through to the disk (losetup --direct-io)")
    parser.add_argument("--emmc-write-mbps", type=float, default=None,
                        help="eMMC write speed in MB/s (10^6 bytes) for the second target "
                             "(default 100 with a loop device; 0: unthrottled target only)")
    args = parser.parse_args()
    mbps = args.emmc_write_mbps
    if mbps is None:
        mbps = 100.0 if args.loop else 0.0
    if mbps and not args.loop:
        sys.exit("--emmc-write-mbps needs the eMMC as a loop device (--loop, as root)")

    work = Path(args.work or tempfile.mkdtemp(prefix="simboard-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        board = simboard.Board(family="KSV Rowan\n", emmc_size=IMAGE_SIZE, loop=args.loop,
                               loop_direct_io=args.direct_io)
        package = build_package(work / "package")
        mapped = sum(e - s for s, e in simboard.mapped_ranges(package[1]))
        times, peaks, _ = measure(work, package, board, args.rounds, args.fwinst, "512M")
        slow = None
        if mbps:
            slow_board = dataclasses.replace(board, emmc_write_bps=round(mbps * 1e6))
            slow = measure(work, package, slow_board, args.rounds, args.fwinst, "512M-emmc")
            peaks += slow[1]
        # The same with almost nothing to write: what the installer's own steps cost.
        tiny = build_package(work / "tiny", 8 * MIB, [(1 * MIB, 4096)])
        tiny_times, tiny_peaks, _ = measure(work, tiny, board, args.rounds, args.fwinst, "tiny")

        target = ("loop device" if args.loop else "plain file") + \
            (" with direct I/O" if args.direct_io else "")
        print()
        print(f"image {IMAGE_SIZE // MIB} MiB, mapped {mapped / MIB:.1f} MiB "
              f"({100 * mapped / IMAGE_SIZE:.1f}%), {args.rounds} rounds each "
              "(goal: ratio <= 1.05)")
        print(f"target: {target}, unthrottled")
        print(summary(times))
        if slow:
            print(f"target: {target}, eMMC write-speed model {mbps:g} MB/s "
                  f"(mapped data / rate = {mapped / (mbps * 1e6):.3f} s)")
            print(summary(slow[0]))
            print(throttle_summary(slow[2], mapped))
        print("image 8 MiB, mapped 4 KiB (fixed cost of the install steps), unthrottled:")
        print(summary(tiny_times))
        peak = max(peaks + tiny_peaks, default=None)
        if peak:
            print(f"fwinst peak memory (VmHWM of the fwinst process, children not counted): "
                  f"{peak} KiB = {peak / 1024:.2f} MiB (goal <= 8 MiB)")
        else:
            print("fwinst peak memory: not sampled")
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
