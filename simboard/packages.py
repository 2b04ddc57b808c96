"""Package builders: install images with a GPT, their block maps, tool archives."""

import io
import subprocess
import tarfile
import xml.etree.ElementTree as ElementTree
from pathlib import Path

SECTOR = 512
# Largest tool-archive member read whole (block maps of the largest images stay below).
MEMBER_LIMIT = 256 * 1024 * 1024

# The tool archive's members that the installer looks for, and the program in a UI archive.
BOOT_CODE = "boot_emmc.bind.bin"
BMAP = "install.bmap"
FACTORY_MARKER = "install_factory.txt"
UI_ARCHIVE = "customer.tar"          # framebuffer displays
UI_ARCHIVE_DRM = "customer_drm.tar"  # DRM displays
UI_PROGRAM = "install_UI.exe"


def build_image(path, size, *, partitions=(), data=None):
    """A sparse install image of `size` bytes at `path` with a GPT.

    partitions: (name, first_lba, last_lba) in order; numbered from 1.
    data:       {byte offset: bytes} written after the GPT, the only mapped
                areas besides the GPT itself.
    """
    path = Path(path)
    with open(path, "wb") as out:
        out.truncate(size)
    cmd = ["sgdisk", "-o"]
    for number, (name, first, last) in enumerate(partitions, 1):
        cmd += ["-n", f"{number}:{first}:{last}", "-c", f"{number}:{name}"]
    subprocess.run(cmd + [str(path)], check=True, capture_output=True)
    with open(path, "r+b") as out:
        for offset, chunk in sorted((data or {}).items()):
            out.seek(offset)
            out.write(chunk)
    return path


def build_bmap(image, bmap=None):
    """Block map of `image` by `bmaptool create`; written beside it by default."""
    image = Path(image)
    bmap = Path(bmap) if bmap else image.with_suffix(".bmap")
    subprocess.run(["bmaptool", "-q", "create", "-o", str(bmap), str(image)],
                   check=True, capture_output=True)
    return bmap


def mapped_ranges(bmap):
    """Byte ranges [start, end) that the block map names."""
    root = ElementTree.parse(bmap).getroot()
    block = int(root.findtext("BlockSize").strip())
    ranges = []
    for item in root.iter("Range"):
        first, _, last = item.text.strip().partition("-")
        last = last or first
        ranges.append((int(first) * block, (int(last) + 1) * block))
    return ranges


class Hole:
    """A tar member of `size` bytes that holds nothing: a GNU sparse file (pax format
    1.0) whose one data block is its map, so the archive stays a few KiB whatever the size."""

    def __init__(self, size):
        self.size = size


def _hole_member(name, hole):
    info = tarfile.TarInfo(f"./GNUSparseFile.0/{name}")
    sparse_map = f"1\n{hole.size}\n0\n".encode()
    sparse_map += bytes(-len(sparse_map) % 512)
    info.size = len(sparse_map)
    info.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0",
                        "GNU.sparse.name": name, "GNU.sparse.realsize": str(hole.size)}
    return info, sparse_map


def _content(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if isinstance(value, str):
        return value.encode()
    return Path(value).read_bytes()


def tar_bytes(members, modes=None):
    """A tar archive in memory. members: {name: bytes | str | host path | Hole};
    modes: {name: permission bits} (default 0644)."""
    buffer = io.BytesIO()
    holes = any(isinstance(value, Hole) for value in members.values())
    form = tarfile.PAX_FORMAT if holes else tarfile.USTAR_FORMAT
    with tarfile.open(fileobj=buffer, mode="w", format=form) as archive:
        for name, value in members.items():
            if isinstance(value, Hole):
                info, content = _hole_member(name, value)
            else:
                content = _content(value)
                info = tarfile.TarInfo(name)
                info.size = len(content)
            info.mode = (modes or {}).get(name, 0o644)
            info.mtime = 1700000000
            archive.addfile(info, io.BytesIO(content))
    return buffer.getvalue()


def build_tools(path, *, bootcode=None, bmap=None, factory=None, customer=None,
                customer_drm=None, extra=None):
    """The tool archive at `path`. Each member is bytes, text or a host path;
    None leaves it out. factory=True puts an empty install_factory.txt in."""
    members = {}
    if bootcode is not None:
        members[BOOT_CODE] = bootcode
    if bmap is not None:
        members[BMAP] = bmap
    if factory is True:
        members[FACTORY_MARKER] = b""
    elif factory is not None:
        members[FACTORY_MARKER] = factory
    if customer is not None:
        members[UI_ARCHIVE] = customer
    if customer_drm is not None:
        members[UI_ARCHIVE_DRM] = customer_drm
    members.update(extra or {})
    path = Path(path)
    path.write_bytes(tar_bytes(members))
    return path


def random_bytes(size, seed=0):
    """Reproducible filler data."""
    import random
    return random.Random(seed).randbytes(size)


def ranges_equal(a, b, byte_range):
    """True when files `a` and `b` hold the same bytes in [start, end)."""
    start, end = byte_range
    with open(a, "rb") as fa, open(b, "rb") as fb:
        fa.seek(start)
        fb.seek(start)
        return fa.read(end - start) == fb.read(end - start)


def _pattern_reader(pattern):
    """A read(n) that yields `pattern` repeated, as a stand-in for an old file."""
    position = [0]

    def read(n):
        offset = position[0] % len(pattern)
        repeats = (offset + n) // len(pattern) + 1
        position[0] += n
        return (pattern * repeats)[offset:offset + n]
    return read


def changed_ranges(old, new, chunk=1024 * 1024):
    """Byte ranges [start, end), whole 512-byte sectors, in which file `new`
    differs from `old`: a file (read as zeros past its end) or a bytes pattern
    repeated over the whole length."""
    changes = []
    with open(new, "rb") as fn:
        old_file = None if isinstance(old, (bytes, bytearray)) else open(old, "rb")
        read_old = _pattern_reader(bytes(old)) if old_file is None else old_file.read
        try:
            offset = 0
            while True:
                b = fn.read(chunk)
                if not b:
                    return changes
                a = read_old(len(b))
                a += bytes(len(b) - len(a))
                if a != b:
                    for i in range(0, len(b), SECTOR):
                        if a[i:i + SECTOR] != b[i:i + SECTOR]:
                            start = offset + i
                            end = min(start + SECTOR, offset + len(b))
                            if changes and changes[-1][1] == start:
                                changes[-1] = (changes[-1][0], end)
                            else:
                                changes.append((start, end))
                offset += len(b)
        finally:
            if old_file:
                old_file.close()


def member_head(tools, name, limit):
    """(size, first `limit` bytes) of a member of the tool archive, or None. Only the bytes
    asked for are read: a sparse member may be far larger than memory."""
    try:
        with tarfile.open(tools) as archive:
            info = archive.getmember(name)
            member = archive.extractfile(info)
            return (info.size, member.read(limit)) if member else None
    except (KeyError, tarfile.TarError, OSError):
        return None


def member_of(tools, name):
    """A member of the tool archive as bytes; None when it is missing or larger than
    MEMBER_LIMIT."""
    found = member_head(tools, name, 0)
    if found is None or found[0] > MEMBER_LIMIT:
        return None
    return member_head(tools, name, MEMBER_LIMIT)[1]
