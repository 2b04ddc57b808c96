#!/usr/bin/python3
"""fwinst-check against sha256sum and openssl over the same mapped bytes, and its peak memory.

Two packages with the same mapped data (a quarter of the smaller image): a small image and
one many times larger, sparse. Each round runs, alternating, `fwinst-check IMAGE TOOLS`
(which reads and hashes every mapped range), `sha256sum` and `openssl dgst -sha256` over a
file that holds exactly the mapped bytes, all from the page cache (one warm-up run first),
then fwinst-check and openssl again on one CPU (taskset). It reports the median times, the
speed ratio against sha256sum (sha256sum's time / fwinst-check's; goal >= 0.9), fwinst-check's
time against openssl's, the one-core limit of the digest itself (goal <= 0.6 with 4 CPUs or
more, <= 1.1 on one CPU), the load average of the machine, and the peak memory of
fwinst-check (the kernel's maximum resident set size of the process, through GNU time; goal
<= 16 MiB whatever the image size).

    bench/fwinst_check_vs_sha256sum.py [--rounds 10] [--mapped-mib 256] [--check build/fwinst-check]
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

SPEED_GOAL = 0.9
OPENSSL_GOAL = 0.6           # fwinst-check's time / openssl's, with 4 CPUs or more
OPENSSL_ONE_CPU_GOAL = 1.1   # the same, both on one CPU
MEMORY_GOAL_MIB = 16
GNU_TIME = "/usr/bin/time"


def build_package(where, size, mapped):
    """An image of `size` bytes with `mapped` bytes of data in four pieces, its block
    map and tool archive, and a file that holds just the mapped bytes."""
    where.mkdir()
    piece = mapped // 4
    data = {(1 + i) * (size // 5): simboard.random_bytes(piece, seed=40 + i) for i in range(4)}
    image = simboard.build_image(where / "install.img", size,
                                 partitions=[("rootfs", 2048, size // 512 - 2048)], data=data)
    bmap = simboard.build_bmap(image)
    tools = simboard.build_tools(where / "tools.tar", bmap=bmap)
    ranges = simboard.mapped_ranges(bmap)
    with open(image, "rb") as source, open(where / "mapped.bin", "wb") as out:
        for start, end in ranges:
            source.seek(start)
            out.write(source.read(end - start))
    return image, tools, where / "mapped.bin", sum(end - start for start, end in ranges)


def timed(cmd, rss_file):
    """Wall time and peak resident set (KiB) of one run. The peak comes from GNU time, a
    small parent: the kernel counts in a program's peak what its parent held when it
    forked, and this Python process holds far more than the program under test."""
    start = time.perf_counter()
    run = subprocess.run([GNU_TIME, "-f", "%M", "-o", str(rss_file), *cmd],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if run.returncode not in (0, 1):
        raise SystemExit(f"{cmd[0]} exited {run.returncode}: {run.stderr.decode()}")
    return elapsed, int(rss_file.read_text().split()[-1])


def load():
    return float(Path("/proc/loadavg").read_text().split()[0])


def bench(label, check, image, tools, mapped_file, mapped_bytes, rounds):
    one_cpu = ["taskset", "-c", str(min(os.sched_getaffinity(0)))]
    cmds = {
        "check": [check, str(image), str(tools)],
        "sha256sum": ["sha256sum", str(mapped_file)],
        "openssl": ["openssl", "dgst", "-sha256", str(mapped_file)],
        "check on one CPU": [*one_cpu, check, str(image), str(tools)],
        "openssl on one CPU": [*one_cpu, "openssl", "dgst", "-sha256", str(mapped_file)],
    }
    rss_file = mapped_file.with_name("rss")
    for cmd in cmds.values():
        timed(cmd, rss_file)
    times = {name: [] for name in cmds}
    peaks, loads = [], [load()]
    for _ in range(rounds):
        for name, cmd in cmds.items():
            elapsed, rss = timed(cmd, rss_file)
            times[name].append(elapsed)
            if name == "check":
                peaks.append(rss)
        loads.append(load())
    med = {name: statistics.median(values) for name, values in times.items()}
    peak = max(peaks) / 1024
    cpus = len(os.sched_getaffinity(0))
    print(f"{label}: {mapped_bytes / MIB:.0f} MiB mapped of {image.stat().st_size / MIB:.0f} MiB")
    for name in cmds:
        print(f"  {name}: {med[name]:.3f} s ({mapped_bytes / med[name] / 1e6:.0f} MB/s)")
    ratio = med["sha256sum"] / med["check"]
    print(f"  speed ratio (sha256sum time / fwinst-check time): median of rounds "
          f"{statistics.median(s / c for s, c in zip(times['sha256sum'], times['check'])):.2f}, "
          f"of medians {ratio:.2f} (goal >= {SPEED_GOAL})")
    multi = med["check"] / med["openssl"]
    one = med["check on one CPU"] / med["openssl on one CPU"]
    print(f"  fwinst-check time / openssl time: {multi:.2f} on {cpus} CPUs "
          f"(goal <= {OPENSSL_GOAL} with 4 or more), {one:.2f} on one CPU "
          f"(goal <= {OPENSSL_ONE_CPU_GOAL})")
    print(f"  load average during the rounds: {min(loads):.1f} to {max(loads):.1f}")
    print(f"  fwinst-check peak memory {peak:.1f} MiB (goal <= {MEMORY_GOAL_MIB} MiB)")
    ok = (ratio >= SPEED_GOAL and peak <= MEMORY_GOAL_MIB and one <= OPENSSL_ONE_CPU_GOAL
          and (cpus < 4 or multi <= OPENSSL_GOAL))
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--mapped-mib", type=int, default=256)
    parser.add_argument("--check", default=str(REPO / "build" / "fwinst-check"))
    args = parser.parse_args()
    if not os.access(args.check, os.X_OK):
        raise SystemExit(f"no fwinst-check at {args.check} (build first)")
    if not os.access(GNU_TIME, os.X_OK):
        raise SystemExit(f"no {GNU_TIME} (Debian package time)")
    for program in ("openssl", "taskset"):
        if not shutil.which(program):
            raise SystemExit(f"no {program} (Debian packages openssl, util-linux)")
    mapped = args.mapped_mib * MIB
    results = []
    with tempfile.TemporaryDirectory(prefix="fwinst-check-bench-") as work:
        for label, size in (("small image", 4 * mapped), ("large sparse image", 64 * mapped)):
            image, tools, mapped_file, mapped_bytes = build_package(
                Path(work) / label.replace(" ", "_"), size, mapped)
            results.append(bench(label, args.check, image, tools, mapped_file, mapped_bytes,
                                 args.rounds))
            for path in (image, mapped_file):
                path.unlink()
    ok = all(results)
    print("goals met" if ok else "goals NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
