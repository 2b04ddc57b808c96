"""Board files that take on disk only what was written to them: created with holes,
copied keeping them, compared without reading them."""

import os
import subprocess
from pathlib import Path

CHUNK = 1024 * 1024


def create(path, size):
    """A file of `size` bytes that holds zeros and takes no space."""
    with open(path, "wb") as out:
        out.truncate(size)


def copy(source, target):
    """Copies `source` to `target` keeping its holes (and making runs of zeros holes)."""
    subprocess.run(["cp", "--sparse=always", str(source), str(target)], check=True)


def data_ranges(path):
    """[start, end) of each part of the file that may hold data: all but its holes."""
    ranges = []
    with open(path, "rb") as file:
        size = os.fstat(file.fileno()).st_size
        at = 0
        while at < size:
            try:
                start = os.lseek(file.fileno(), at, os.SEEK_DATA)
            except OSError:  # ENXIO: only a hole is left
                break
            end = os.lseek(file.fileno(), start, os.SEEK_HOLE)
            ranges.append((start, end))
            at = end
    return ranges


def _merged(ranges):
    merged = []
    for start, end in sorted(ranges):
        if merged and start <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((start, end))
    return merged


def same_bytes(first, second):
    """True when both files hold the same bytes; where both have a hole nothing is read."""
    first, second = Path(first), Path(second)
    if first.stat().st_size != second.stat().st_size:
        return False
    with open(first, "rb") as a, open(second, "rb") as b:
        for start, end in _merged(data_ranges(first) + data_ranges(second)):
            at = start
            while at < end:
                take = min(CHUNK, end - at)
                if os.pread(a.fileno(), take, at) != os.pread(b.fileno(), take, at):
                    return False
                at += take
    return True


def all_zeros(path):
    """True when the file holds only zeros; its holes are not read."""
    with open(path, "rb") as file:
        for start, end in data_ranges(path):
            at = start
            while at < end:
                take = min(CHUNK, end - at)
                if os.pread(file.fileno(), take, at).strip(b"\0"):
                    return False
                at += take
    return True


def allocated(path):
    """Bytes the file takes on disk."""
    return os.stat(path).st_blocks * 512


def copy_range(source, target, source_offset, target_offset, length):
    """Copies `length` bytes of `source` from `source_offset` into the existing file `target`
    at `target_offset`; the source's holes and runs of zeros are not written."""
    zero = bytes(CHUNK)
    end = source_offset + length
    with open(source, "rb") as src, open(target, "r+b") as dst:
        for start, stop in data_ranges(source):
            at, stop = max(start, source_offset), min(stop, end)
            while at < stop:
                chunk = os.pread(src.fileno(), min(CHUNK, stop - at), at)
                if not chunk:
                    break
                if chunk != zero[:len(chunk)]:
                    os.pwrite(dst.fileno(), chunk, target_offset + at - source_offset)
                at += len(chunk)
