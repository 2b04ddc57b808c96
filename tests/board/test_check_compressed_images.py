"""fwinst-check on images that bmaptool decompresses by their name: each row is made with the
real compressor (gzip, bzip2, xz, lzop, lz4, zstd, GNU tar, a zip writer), checked by the
package check and copied by a real `bmaptool copy` to a plain file; the check's verdict (exit
0: installs, 1: fails) is bmaptool's outcome in every row."""

import gzip
import lzma
import os
import re
import shutil
import subprocess
import zipfile
from dataclasses import dataclass

import pytest

import simboard
from simboard import MIB
from conftest import FWINST_CHECK, poke, require_fwinst_check
from test_fwinst_check_bmap import fix_checksum, no_ranges, set_field

# What bmaptool runs to decompress (Debian: gzip, bzip2, xz-utils, lzop, lz4, zstd, unzip).
PROGRAMS = ("gzip", "bzip2", "xz", "lzop", "lz4", "zstd", "tar", "funzip", "bmaptool")

SIZE = 8 * MIB
# Two mapped areas besides the GPT; the second spans several of bmaptool's 1 MiB batches.
DATA = {1 * MIB: simboard.random_bytes(300 * 1024, seed=61),
        5 * MIB: simboard.random_bytes(2 * MIB + 4096, seed=62)}


@pytest.fixture(scope="module", autouse=True)
def tools_ready():
    require_fwinst_check()
    missing = [p for p in PROGRAMS if not shutil.which(p)]
    if missing:
        pytest.fail(f"missing {', '.join(missing)} (scripts/install-deps)", pytrace=False)


def sh(*cmd, stdin=None, stdout=None):
    subprocess.run(cmd, check=True, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL)


def pipe(program, *args):
    """The image through `program ARGS` (reading the image on standard input)."""
    def make(image, out):
        with open(image, "rb") as source, open(out, "wb") as sink:
            sh(program, *args, stdin=source, stdout=sink)
    return make


def tar_of(compress_flag, *, sparse=False, split=False):
    """A tar of the image (its two halves as two members, a directory and a symlink between
    them, with `split`), compressed by GNU tar itself."""
    def make(image, out):
        where = image.parent / "members"
        where.mkdir()
        if split:
            data = image.read_bytes()
            (where / "a.img").write_bytes(data[:3 * MIB])
            (where / "dir").mkdir()
            os.symlink("a.img", where / "link")
            (where / "b.img").write_bytes(data[3 * MIB:])
            names = ["a.img", "dir", "link", "b.img"]
        else:
            os.link(image, where / "install.img")
            names = ["install.img"]
        sh("tar", "-c", *(["-S"] if sparse else []), *compress_flag, "-f", str(out),
           "-C", str(where), *names)
        shutil.rmtree(where)
    return make


def write_zip(method, first=None):
    def make(image, out):
        with zipfile.ZipFile(out, "w", compression=method) as archive:
            if first:
                archive.writestr("readme.txt", first)
            archive.write(image, "install.img")
    return make


def python_gzip(*, mtime=0):
    def make(image, out):
        out.write_bytes(gzip.compress(image.read_bytes(), mtime=mtime))
    return make


def then(make, edit):
    """`make`, then `edit(bytes) -> bytes` on the compressed file."""
    def made(image, out):
        make(image, out)
        out.write_bytes(edit(out.read_bytes()))
    return made


def image_then(image_edit, make):
    """`image_edit(path)` on the image after its block map was made, then `make`."""
    def made(image, out):
        image_edit(image)
        make(image, out)
    return made


def gzip_in_two_members(image, out):
    data = image.read_bytes()
    out.write_bytes(gzip.compress(data[:4 * MIB], mtime=0) + gzip.compress(data[4 * MIB:], mtime=0))


def xz_in_two_streams(image, out):
    data = image.read_bytes()
    out.write_bytes(lzma.compress(data[:2 * MIB]) + lzma.compress(data[2 * MIB:]))


def in_two_parts(program, *args):
    """The image's two halves compressed apart by `program ARGS`, one after the other."""
    def make(image, out):
        data = image.read_bytes()
        with open(out, "wb") as sink:
            for part in (data[:3 * MIB], data[3 * MIB:]):
                sink.write(subprocess.run([program, *args], input=part, check=True,
                                          capture_output=True).stdout)
    return make


def bad_gzip_crc(data):
    return data[:-8] + bytes(b ^ 0xff for b in data[-8:-4]) + data[-4:]


def lzop_block_damaged(data):
    """A byte in the middle of the lzop data changed: a block's checksum fails."""
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0x55]) + data[middle + 1:]


@dataclass
class Row:
    name: str                 # the image file's name
    make: object              # fn(plain image path, out path)
    writes: bool              # bmaptool's outcome, which the check must give
    verdicts: tuple = ()      # (verdict, text pattern) lines the check must print
    bmap_edit: object = None  # fn(block map text) -> text; its own checksum is redone


ROWS = {
    # Every name bmaptool 3.6 decompresses, made by the program it decompresses with.
    "gz": Row("install.img.gz", pipe("gzip", "-c", "-n"), True),
    "gzip": Row("install.img.gzip", pipe("gzip", "-c"), True),
    "bz2": Row("install.img.bz2", pipe("bzip2", "-c"), True),
    "xz": Row("install.img.xz", pipe("xz", "-c", "-T1"), True),
    "lzo": Row("install.img.lzo", pipe("lzop", "-c"), True),
    "lzo with CRC-32 checksums": Row("install.img.lzo", pipe("lzop", "-c", "--crc32"), True),
    "lzo of the best level": Row("install.img.lzo", pipe("lzop", "-c", "-9"), True),
    "lz4": Row("install.img.lz4", pipe("lz4", "-c"), True),
    "lz4 legacy frames": Row("install.img.lz4", pipe("lz4", "-c", "-l"), True),
    "zst": Row("install.img.zst", pipe("zstd", "-c", "-q"), True),
    "zip, deflated": Row("install.zip", write_zip(zipfile.ZIP_DEFLATED), True),
    "zip, stored": Row("install.zip", write_zip(zipfile.ZIP_STORED), True),
    "tar.gz": Row("install.tar.gz", tar_of(["-z"]), True),
    "tgz": Row("install.tgz", tar_of(["-z"]), True),
    "tar.bz2": Row("install.tar.bz2", tar_of(["-j"]), True),
    "tbz": Row("install.tbz", tar_of(["-j"]), True),
    "tbz2": Row("install.tbz2", tar_of(["-j"]), True),
    "tb2": Row("install.tb2", tar_of(["-j"]), True),
    "tar.xz": Row("install.tar.xz", tar_of(["-J"]), True),
    "txz": Row("install.txz", tar_of(["-J"]), True),
    "tar.lzo": Row("install.tar.lzo", tar_of(["--lzop"]), True),
    "tzo": Row("install.tzo", tar_of(["--lzop"]), True),
    "tar.lz4": Row("install.tar.lz4", tar_of(["-Ilz4"]), True),
    "tlz4": Row("install.tlz4", tar_of(["-Ilz4"]), True),
    "tar.zst": Row("install.tar.zst", tar_of(["--zstd"]), True),
    "tzst": Row("install.tzst", tar_of(["--zstd"]), True),
    # What the programs read besides their own simplest form.
    "tar.gz of a sparse member": Row("install.tar.gz", tar_of(["-z"], sparse=True), True),
    "tar.xz: two members, a directory and a symlink, concatenated": Row(
        "install.tar.xz", tar_of(["-J"], split=True), True),
    "gz of two members": Row("install.img.gz", gzip_in_two_members, True),
    "xz of two streams": Row("install.img.xz", xz_in_two_streams, True),
    "lz4 of two frames": Row("install.img.lz4", in_two_parts("lz4", "-c"), True),
    "zst of two frames": Row("install.img.zst", in_two_parts("zstd", "-c", "-q"), True),
    "bz2 of two streams": Row("install.img.bz2", in_two_parts("bzip2", "-c"), True),
    "xz name, lzma data": Row("install.img.xz", pipe("xz", "-c", "--format=lzma"), True),
    "zst name, gzip data": Row("install.img.zst", pipe("gzip", "-c"), True),
    "zst name, xz data": Row("install.img.zst", pipe("xz", "-c"), True),
    "zip name, gzip data": Row("install.zip", pipe("gzip", "-c"), True),
    "zip whose first member is not the image": Row(
        "install.zip", write_zip(zipfile.ZIP_DEFLATED, first="read me"), False),
    "gz with trailing garbage": Row("install.img.gz",
                                    then(python_gzip(), lambda d: d + b"garbage\n" * 10), True),
    # The data is whole; gzip reports the CRC after writing it, and bmaptool does not look.
    "gz whose CRC is wrong": Row("install.img.gz", then(python_gzip(), bad_gzip_crc), True),
    # bmaptool does not compare a compressed image's size with ImageSize.
    "decompressed image longer than ImageSize": Row(
        "install.img.gz", image_then(lambda i: os.truncate(i, SIZE + 3 * MIB), pipe("gzip", "-c")),
        True, verdicts=(("warn", "decompresses to"),)),
    # The backup GPT at the end of the image is mapped: the copy ends before it.
    "decompressed image shorter than ImageSize": Row(
        "install.img.bz2", image_then(lambda i: os.truncate(i, 7 * MIB + 4096), pipe("bzip2", "-c")),
        False, verdicts=(("warn", "decompresses to"),)),
    # What bmaptool cannot write.
    "gz of a changed image byte": Row("install.img.gz",
                                      image_then(poke(5 * MIB + 77, b"\x01"), pipe("gzip", "-c")),
                                      False, verdicts=(("fail", "checksum"),)),
    "tar.gz of a cut image": Row(
        "install.tar.gz", image_then(lambda i: os.truncate(i, 6 * MIB), tar_of(["-z"])), False),
    "gz cut in half": Row("install.img.gz", then(pipe("gzip", "-c"), lambda d: d[:len(d) // 2]),
                          False),
    "gz compressed twice": Row("install.img.gz",
                               then(pipe("gzip", "-c"), lambda d: gzip.compress(d, mtime=0)),
                               False, verdicts=(("fail", "cannot read"),)),
    "gz name, plain data": Row("install.img.gz", lambda i, o: shutil.copy(i, o), False,
                               verdicts=(("fail", "cannot read"),)),
    "gz name, xz data": Row("install.img.gz", pipe("xz", "-c"), False,
                            verdicts=(("fail", "cannot read"),)),
    "bz2 name, gzip data": Row("install.img.bz2", pipe("gzip", "-c"), False),
    "lz4 name, zstd data": Row("install.img.lz4", pipe("zstd", "-c", "-q"), False),
    "tar.gz name, gzip data without a tar": Row("install.tar.gz", pipe("gzip", "-c"), False,
                                                verdicts=(("fail", "cannot read"),)),
    "lzo with a damaged block": Row("install.img.lzo",
                                    then(pipe("lzop", "-c"), lzop_block_damaged), False),
    "zip, bzip2 member (funzip inflates or copies only)": Row(
        "install.zip", write_zip(zipfile.ZIP_BZIP2), False, verdicts=(("fail", "cannot read"),)),
    # bmaptool's seek in a compressed image reads: past its end it reads to the end, and the
    # copy ends there, however far the range lies.
    "xz, a range past any offset a file seeks to": Row(
        "install.img.xz", pipe("xz", "-c", "-T1"), True,
        verdicts=(("warn", "bmaptool stops at the end of the image"),),
        bmap_edit=lambda text: text.replace(
            "</BlockMap>", "<Range> 99999999999999999999 </Range></BlockMap>")),
    # Nothing read, nothing written: right for a map of no blocks, whatever the file holds.
    "gz of an empty image, nothing mapped": Row(
        "install.img.gz", lambda i, o: o.write_bytes(gzip.compress(b"", mtime=0)), True,
        verdicts=(("warn", "writes nothing"),), bmap_edit=no_ranges),
    "gz name, plain data, MappedBlocksCount 0": Row(
        "install.img.gz", lambda i, o: shutil.copy(i, o), True,
        verdicts=(("warn", "writes nothing"),),
        bmap_edit=lambda text: set_field(text, "MappedBlocksCount", " 0 ")),
    # A name bmaptool does not know: the compressed bytes are the image.
    "lzma name": Row("install.img.lzma", pipe("xz", "-c", "--format=lzma"), False),
    "upper-case GZ": Row("install.img.GZ", pipe("gzip", "-c"), False),
}


def build(row, where):
    where.mkdir()
    image = simboard.build_image(where / "install.img", SIZE,
                                 partitions=[("rootfs", 2048, SIZE // 512 - 34)], data=DATA)
    bmap = simboard.build_bmap(image)
    if row.bmap_edit:
        bmap.write_text(fix_checksum(row.bmap_edit(bmap.read_text())))
    tools = simboard.build_tools(where / "tools.tar", bmap=bmap)
    compressed = where / "out" / row.name
    compressed.parent.mkdir()
    row.make(image, compressed)
    image.unlink()
    return compressed, bmap, tools


@pytest.mark.parametrize("name", ROWS)
def test_check_agrees_with_bmaptool(name, tmp_path):
    row = ROWS[name]
    image, bmap, tools = build(row, tmp_path / "package")
    check = subprocess.run([FWINST_CHECK, str(image), str(tools)], capture_output=True,
                           text=True, timeout=120)
    assert check.returncode in (0, 1), check.stderr
    for kind, pattern in row.verdicts:
        assert re.search(rf"^{kind}  block map: .*{pattern}", check.stdout, re.M), check.stdout

    copy = subprocess.run(["bmaptool", "copy", str(image), "--bmap", str(bmap),
                           str(tmp_path / "written.img")], capture_output=True, text=True,
                          timeout=120)
    assert (copy.returncode == 0) == row.writes, copy.stderr
    assert (check.returncode == 0) == row.writes, (check.stdout, copy.stderr)
    if row.writes and not row.bmap_edit:
        # The check read the image's table through the decompression too.
        assert re.search(r"^pass  partition table", check.stdout, re.M), check.stdout
    if re.search(r"^fail  block map: .*bmaptool writes nothing", check.stdout, re.M):
        # No image written, no table to judge.
        assert "partition table" not in check.stdout, check.stdout
