#!/usr/bin/python3
"""Peak temporary space and wall time of the test command (or any command).

The command runs with its temporary folder a fresh tmpfs on /tmp in a private mount namespace
(`unshare -m`, as root), TMPDIR=/tmp/tmpdir: everything it writes to /tmp or $TMPDIR is on
that tmpfs and nothing of the machine's own /tmp is seen or counted. Its allocated size
(statvfs) is polled every --poll seconds; the report gives the peak, when it was reached, the
biggest folders at the peak, what was made in /tmp beside TMPDIR (by a program that does not
follow TMPDIR), the wall time, the exit status and the load average of the machine. The
checkout's growth (the build directories, outside the temporary folder) is reported apart.

    bench/test_command_space.py [--tmpfs 16G] [--cpus 0,1] [--poll 0.5] [--log FILE]
                                [--folder] [-- COMMAND ARG...]      (default: scripts/test)

--tmpfs SIZE   the tmpfs's size (4G: a machine whose /tmp is a 4 GiB tmpfs; past it, writes
               fail with ENOSPC as they would there)
--cpus LIST    the command's CPUs (its affinity, as taskset sets it, inherited by every
               process it starts; nproc then counts them)
--folder       no namespace: TMPDIR is a new folder under /tmp, polled with du (what a program
               writes to /tmp itself is then not counted)
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
INSIDE = "TEST_COMMAND_SPACE_INSIDE"
MIB = 1 << 20
GIB = 1 << 30


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def allocated_tmpfs(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def allocated_du(path):
    done = subprocess.run(["du", "-sx", "--block-size=1", str(path)], capture_output=True,
                          text=True, check=False)
    try:
        return int(done.stdout.split()[0])
    except (IndexError, ValueError):
        return 0


def biggest(path, count=8):
    """The biggest folders two levels down, as (bytes, path)."""
    done = subprocess.run(["du", "-x", "-d", "2", "--block-size=1", str(path)],
                          capture_output=True, text=True, check=False)
    sizes = []
    for line in done.stdout.splitlines():
        size, _, name = line.partition("\t")
        if name != str(path):
            sizes.append((int(size), name))
    return sorted(sizes, reverse=True)[:count]


def checkout_size():
    return allocated_du(REPO)


def gib(n):
    return f"{n / GIB:.2f} GiB"


def run(args, temp, measure, beside=None):
    """Runs the command with TMPDIR `temp`, whose space `measure` gives; with `beside` (the
    folder that holds `temp`), also what appears there outside `temp`."""
    env = dict(os.environ, TMPDIR=str(temp))
    if args.cpus:
        os.sched_setaffinity(0, cpu_list(args.cpus))
    cpus = len(os.sched_getaffinity(0))
    log = open(args.log, "wb") if args.log else None
    before = checkout_size()
    loads = [os.getloadavg()[0]]
    start = time.monotonic()
    process = subprocess.Popen(args.command, cwd=REPO, env=env, stdout=log, stderr=log)
    peak, peak_at, at_peak, shown = 0, 0.0, [], 0
    elsewhere = set()
    last_load = start
    while process.poll() is None:
        if beside is not None:
            elsewhere.update(n for n in os.listdir(beside) if n != temp.name)
        used = measure(beside or temp)
        if used > peak:
            peak, peak_at = used, time.monotonic() - start
            if peak >= shown + 64 * MIB:  # what filled it, at each step of 64 MiB
                at_peak, shown = biggest(beside or temp), peak
        now = time.monotonic()
        if now - last_load >= 60:
            loads.append(os.getloadavg()[0])
            last_load = now
        time.sleep(args.poll)
    wall = time.monotonic() - start
    loads.append(os.getloadavg()[0])
    left = measure(beside or temp)
    if log:
        log.close()
    grown = checkout_size() - before

    print(f"command: {' '.join(args.command)}  (status {process.returncode})")
    where = f" on a {args.tmpfs} tmpfs on /tmp" if beside is not None else ""
    print(f"TMPDIR: {temp}{where}, CPUs: {cpus}")
    print(f"wall time: {wall:.0f} s ({wall / 60:.1f} min)")
    print(f"peak temporary space: {gib(peak)} ({peak // MIB} MiB) at {peak_at:.0f} s;"
          f" left at the end: {left // MIB} MiB")
    for size, name in at_peak:
        print(f"    {size // MIB:7d} MiB  {name}")
    if beside is not None:
        print(f"made in {beside} beside TMPDIR: {', '.join(sorted(elsewhere)) or 'nothing'}")
    print(f"checkout grew by {gib(grown)} (build directories; not temporary)")
    print(f"load average (1 min) over the run: start {loads[0]:.1f},"
          f" mean {sum(loads) / len(loads):.1f}, max {max(loads):.1f}, end {loads[-1]:.1f}")
    return process.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tmpfs", default="16G")
    parser.add_argument("--cpus")
    parser.add_argument("--poll", type=float, default=0.5)
    parser.add_argument("--log")
    parser.add_argument("--folder", action="store_true")
    parser.add_argument("command", nargs="*")
    args = parser.parse_args()
    args.command = args.command or ["scripts/test"]
    if args.log:
        args.log = str(Path(args.log).resolve())

    if args.folder:
        temp = Path(tempfile.mkdtemp(prefix="test-command-space."))
        try:
            return run(args, temp, allocated_du)
        finally:
            shutil.rmtree(temp, ignore_errors=True)
    if os.environ.get(INSIDE) != "1":
        if os.geteuid() != 0:
            sys.exit("test_command_space: the tmpfs needs root (or --folder)")
        # A namespace of its own whose /tmp is the new tmpfs; it goes with the namespace.
        mount = f'mount -t tmpfs -o size={args.tmpfs},mode=1777 test-command-space /tmp'
        return subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             f'{mount} && exec "$@"', "sh", sys.executable, *sys.argv],
            env=dict(os.environ, **{INSIDE: "1"}), check=False).returncode
    temp = Path("/tmp/tmpdir")
    temp.mkdir()
    temp.chmod(0o1777)
    return run(args, temp, allocated_tmpfs, beside=Path("/tmp"))


if __name__ == "__main__":
    sys.exit(main())
