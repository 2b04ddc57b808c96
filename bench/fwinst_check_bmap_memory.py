#!/usr/bin/python3
"""fwinst-check's peak memory on large and deep block maps.

Each map lies in a tool archive beside a sparse image of zeros whose blocks it maps: a map
of 100,000 one-block ranges (a fragmented image's), one of 1,000,000 ranges, a map whose
ignored element nests 500,000 levels deep, and one with a comment of 64 MiB. It runs `fwinst-check IMAGE TOOLS` on each and
reports the peak resident set (GNU time's maximum RSS), the time, and the ratio of the peak
to the goal of 16 MiB (goal: at most 1.0 on every map). The run's folder is removed.

    bench/fwinst_check_bmap_memory.py [--check build/fwinst-check]
"""

import argparse
import hashlib
import os
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
MEMORY_GOAL_MIB = 16
GNU_TIME = "/usr/bin/time"
BLOCK = 512


def write_map(path, ranges, nesting=0, comment=0):
    """A format 2.0 map of `ranges` one-block ranges, every other block of an image of
    zeros, with `nesting` levels of an element bmaptool ignores; its own checksum right."""
    zero = hashlib.sha256(bytes(BLOCK)).hexdigest()
    head = ('<?xml version="1.0" ?>\n<bmap version="2.0">\n'
            f"<ImageSize> {2 * ranges * BLOCK} </ImageSize>\n<BlockSize> {BLOCK} </BlockSize>\n"
            f"<BlocksCount> {2 * ranges} </BlocksCount>\n"
            f"<MappedBlocksCount> {ranges} </MappedBlocksCount>\n"
            "<ChecksumType> sha256 </ChecksumType>\n"
            f"<BmapFileChecksum> {'0' * 64} </BmapFileChecksum>\n")
    digest = hashlib.sha256()
    with open(path, "w") as out:
        def put(text):
            out.write(text)
            digest.update(text.encode())
        put(head)
        put("<Note>" * nesting + "</Note>" * nesting + "\n")
        if comment:
            put("<!--")
            for _ in range(comment >> 20):
                put("x" * 2**20)
            put("-->\n")
        put("<BlockMap>\n")
        for first in range(0, 2 * ranges, 2):
            put(f'  <Range chksum="{zero}"> {first} </Range>\n')
        put("</BlockMap>\n</bmap>\n")
    with open(path, "r+") as out:
        out.seek(head.index("0" * 64))
        out.write(digest.hexdigest())
    return 2 * ranges * BLOCK


def run(check, image, tools, rss_file):
    start = time.perf_counter()
    done = subprocess.run([GNU_TIME, "-f", "%M", "-o", str(rss_file), check, str(image),
                           str(tools)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode not in (0, 1):
        raise SystemExit(f"fwinst-check exited {done.returncode}: {done.stderr}")
    return done, elapsed, int(rss_file.read_text().split()[-1]) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", default=str(REPO / "build" / "fwinst-check"))
    args = parser.parse_args()
    if not os.access(args.check, os.X_OK):
        raise SystemExit(f"no fwinst-check at {args.check} (build first)")
    if not os.access(GNU_TIME, os.X_OK):
        raise SystemExit(f"no {GNU_TIME} (Debian package time)")
    worst = 0.0
    with tempfile.TemporaryDirectory(prefix="fwinst-check-bmap-bench-") as work:
        work = Path(work)
        for label, ranges, nesting, comment in (("100,000 ranges", 100_000, 0, 0),
                                                ("1,000,000 ranges", 1_000_000, 0, 0),
                                                ("500,000-level nesting", 1_000, 500_000, 0),
                                                ("64 MiB comment", 1_000, 0, 64 << 20)):
            bmap = work / "install.bmap"
            size = write_map(bmap, ranges, nesting, comment)
            image = work / "install.img"
            with open(image, "wb") as out:
                out.truncate(size)
            tools = work / "tools.tar"
            with tarfile.open(tools, "w") as archive:
                archive.add(bmap, arcname="install.bmap")
            done, elapsed, peak = run(args.check, image, tools, work / "rss")
            verdict = "pass" if done.returncode == 0 else "fail"
            print(f"{label}: map {bmap.stat().st_size / 2**20:.1f} MiB, check {verdict} in "
                  f"{elapsed:.2f} s, peak memory {peak:.1f} MiB, ratio to the goal "
                  f"{peak / MEMORY_GOAL_MIB:.2f} (goal <= 1.00)")
            worst = max(worst, peak / MEMORY_GOAL_MIB)
            for path in (bmap, image, tools):
                path.unlink()
    print("goal met" if worst <= 1.0 else "goal NOT met")
    return 0 if worst <= 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
