"""Factory data in the eMMC partition "factory": the two-copy format, written for a
board's old data and read back to see what the installer left.

A copy is a busybox tar archive of tmp/factory whose first header carries the
sequence number (offset 500), the archive size (504) and "KSV\\0" (508), little
endian, with the ustar checksum recomputed; the same 512 bytes follow the archive
as a trailer, then 1024 zero bytes. Copy 0 is the first half of the partition,
copy 1 the second.
"""

import io
import shutil
import struct
import subprocess
import tarfile
import tempfile
from dataclasses import dataclass
from pathlib import Path

SECTOR = 512
HEADER = 512
NAME_PREFIX = b"tmp/factory/"
TAIL_ZEROS = 1024
WRAP_LIMIT = 0xFFFFFFF0
NO_COPY = 255
GPT_ENTRIES = 1024
GPT_END = 17408
GPT_ENTRY = 128


def partition_entry(read, name="factory"):
    """(byte offset, byte length) of the first GPT entry whose name begins with `name`, as
    the installer's lookup finds it (128 entries of 128 bytes from byte 1024, no header, no
    CRC); None when there is none. read(offset, length) gives the disk's bytes. Offsets are
    64-bit: the store refuses an area not below 4 GiB, so within what it takes, its 32-bit
    offsets are these."""
    wanted = name.encode("utf-16-le")
    table = read(GPT_ENTRIES, GPT_END - GPT_ENTRIES)
    for at in range(0, GPT_END - GPT_ENTRIES, GPT_ENTRY):
        entry = table[at:at + GPT_ENTRY]
        if len(entry) < GPT_ENTRY:
            return None
        if entry[56:56 + len(wanted)] == wanted:
            first, last = struct.unpack_from("<QQ", entry, 32)
            return first * SECTOR, (last - first + 1) * SECTOR
    return None


def file_reader(disk):
    """read(offset, length) over an open file; short past its end."""
    def read(offset, length):
        disk.seek(offset)
        return disk.read(length)
    return read


def find_partition(image, name="factory"):
    """partition_entry() of the disk image file `image`."""
    with open(image, "rb") as disk:
        return partition_entry(file_reader(disk), name)


def _stage(source, stage):
    """Lays out `source` as stage/tmp/factory: a host directory, or a dict
    {relative path: bytes | str | None (a directory)}."""
    target = Path(stage) / "tmp" / "factory"
    if isinstance(source, dict):
        target.mkdir(parents=True)
        for rel, content in sorted(source.items()):
            path = target / rel
            if content is None:
                path.mkdir(parents=True, exist_ok=True)
                continue
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content.encode() if isinstance(content, str) else content)
    else:
        target.parent.mkdir(parents=True)
        shutil.copytree(source, target, symlinks=True)


def busybox_archive(source):
    """The archive busybox tar makes of `source` staged as tmp/factory."""
    with tempfile.TemporaryDirectory() as stage:
        _stage(source, stage)
        out = Path(stage) / "archive.tar"
        subprocess.run(["busybox", "tar", "cf", str(out), "tmp/factory"], cwd=stage, check=True,
                       capture_output=True)
        return out.read_bytes()


def checksum(header):
    """The ustar sum: every byte, the chksum field (148-155) counted as spaces."""
    return sum(header[:148]) + sum(header[156:]) + 8 * 32


def stamp(header, seq, tarsize):
    """The copy header made from an archive's first block."""
    block = bytearray(header)
    struct.pack_into("<II", block, 500, seq & 0xFFFFFFFF, tarsize & 0xFFFFFFFF)
    block[508:512] = b"KSV\0"
    block[148:156] = b"%06o\0 " % checksum(block)
    return bytes(block)


def copy_image(source, seq):
    """The bytes of one copy of `source` with sequence number `seq`."""
    archive = busybox_archive(source)
    header = stamp(archive[:HEADER], seq, len(archive))
    return header + archive[HEADER:] + header + bytes(TAIL_ZEROS)


@dataclass
class Copy:
    index: int
    valid: bool
    seq: int
    tarsize: int
    data: bytes   # the whole half


def copy_header(read, base):
    """(valid, seq, tarsize) of the copy at `base`: the header names tmp/factory/,
    its tarsize lies past the header and the 512 bytes at its tarsize are the same header."""
    header = read(base, HEADER)
    seq, tarsize = struct.unpack_from("<II", header.ljust(HEADER, b"\0"), 500)
    valid = (header[:len(NAME_PREFIX)] == NAME_PREFIX and tarsize >= HEADER and
             read(base + tarsize, HEADER) == header)
    return valid, seq, tarsize


def read_copies(image, name="factory", where=None):
    """Both copies of the factory area of `image`, judged by the installer's rule.
    where: (offset, length) of the area instead of the partition named `name`."""
    where = where or find_partition(image, name)
    if where is None:
        raise ValueError(f"{image}: no partition {name!r}")
    offset, length = where
    half = length >> 1
    copies = []
    with open(image, "rb") as disk:
        read = file_reader(disk)
        for index in (0, 1):
            base = offset + index * half
            valid, seq, tarsize = copy_header(read, base)
            copies.append(Copy(index, valid, seq, tarsize, read(base, half)))
    return copies


def pick(valid0, seq0, valid1, seq1):
    """The selection rule: the valid copy, or of two the larger sequence number unless the
    two lie within 15 of each other across the 32-bit wrap; equal numbers pick copy 0.
    NO_COPY when neither is valid."""
    if valid0 and valid1:
        if seq0 >= seq1:
            return 0 if seq0 - seq1 <= WRAP_LIMIT else 1
        return 1 if seq1 - seq0 <= WRAP_LIMIT else 0
    if valid0:
        return 0
    if valid1:
        return 1
    return NO_COPY


def newest(copies):
    """Index of the copy the installer selects: 0, 1 or NO_COPY."""
    c0, c1 = copies
    return pick(c0.valid, c0.seq, c1.valid, c1.seq)


class TreeError(ValueError):
    """The copy does not unpack."""


def archive_tree(data):
    """The tree tar unpacks from a copy's bytes: {path below tmp/factory: ("dir",) |
    ("file", bytes) | ("link", target) | ("other", type)}, read with Python's tarfile (which
    checks every header's checksum). Raises TreeError when tar cannot read it."""
    tree = {}
    try:
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as archive:
            for member in archive:
                name = member.name.rstrip("/")
                if name == "tmp/factory":
                    continue
                if not name.startswith("tmp/factory/"):
                    raise TreeError(f"member {member.name!r} outside tmp/factory")
                rel = name[len("tmp/factory/"):]
                if member.isdir():
                    tree[rel] = ("dir",)
                elif member.isfile():
                    tree[rel] = ("file", archive.extractfile(member).read())
                elif member.issym() or member.islnk():
                    tree[rel] = ("link", member.linkname)
                else:
                    tree[rel] = ("other", member.type)
    except (tarfile.TarError, EOFError, OSError) as err:
        raise TreeError(str(err) or type(err).__name__) from None
    return tree


def contents(copy):
    """{path below tmp/factory: bytes, or None for a directory} of a copy (archive_tree()'s
    entry for anything else). Raises TreeError when tar cannot read it."""
    return {rel: None if entry[0] == "dir" else entry[1] if entry[0] == "file" else entry
            for rel, entry in archive_tree(copy.data).items()}


def tree(directory):
    """{relative path: bytes or None} of a host directory, like contents()."""
    found = {}
    root = Path(directory)
    for path in sorted(root.rglob("*")):
        rel = str(path.relative_to(root))
        found[rel] = None if path.is_dir() else path.read_bytes()
    return found


def lay_out(emmc, copies, name="factory"):
    """Writes the board's factory copies into `emmc` (a host image with a GPT).

    copies: {copy index: (seq, source)} where source is a directory or a dict as
    for busybox_archive(), or raw bytes written as they are (garbage, plain tar).
    """
    where = find_partition(emmc, name)
    if where is None:
        raise ValueError(f"the board has factory data but its eMMC has no {name!r} partition")
    offset, length = where
    half = length >> 1
    with open(emmc, "r+b") as disk:
        for index, (seq, source) in sorted(copies.items()):
            data = source if isinstance(source, (bytes, bytearray)) else copy_image(source, seq)
            if len(data) > half:
                raise ValueError(f"factory copy {index} of {len(data)} bytes exceeds {half}")
            disk.seek(offset + index * half)
            disk.write(data)
