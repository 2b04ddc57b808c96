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


def _chunks(file, ranges):
    """(offset, bytes) of the open file over `ranges`, CHUNK bytes at a time; a range ends
    early at the file's end."""
    for start, end in ranges:
        at = start
        while at < end:
            chunk = os.pread(file.fileno(), min(CHUNK, end - at), at)
            if not chunk:
                break
            yield at, chunk
            at += len(chunk)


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
        ranges = _merged(data_ranges(first) + data_ranges(second))
        return all(os.pread(b.fileno(), len(chunk), at) == chunk
                   for at, chunk in _chunks(a, ranges))


def all_zeros(path):
    """True when the file holds only zeros; its holes are not read."""
    with open(path, "rb") as file:
        return not any(chunk.strip(b"\0") for _, chunk in _chunks(file, data_ranges(path)))


def allocated(path):
    """Bytes the file takes on disk."""
    return os.stat(path).st_blocks * 512


def copy_range(source, target, source_offset, target_offset, length):
    """Copies `length` bytes of `source` from `source_offset` into the existing file `target`
    at `target_offset`; the source's holes and runs of zeros are not written."""
    zero = bytes(CHUNK)
    end = source_offset + length
    with open(source, "rb") as src, open(target, "r+b") as dst:
        ranges = [(max(start, source_offset), min(stop, end))
                  for start, stop in data_ranges(source)]
        for at, chunk in _chunks(src, ranges):
            if chunk != zero[:len(chunk)]:
                os.pwrite(dst.fileno(), chunk, target_offset + at - source_offset)
