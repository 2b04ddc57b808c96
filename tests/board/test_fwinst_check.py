"""fwinst-check against the board: good and broken packages, each checked by the
package check and installed on the simulated board; the check's verdict (exit 0:
installs, 1: fails) agrees with the board's result in every row."""

import hashlib
import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import simboard
from conftest import (DEFAULT_DATA, DEFAULT_PARTITIONS, FWINST, FWINST_CHECK, REPO, Package,
                      default_board, poke, require_fwinst_check)
from factory_scenario import (FACTORY_OFFSET, HALF, NEW_CONTENT, PARTITIONS, as_tree,
                              factory_board, merged)
from simboard import MIB
from simboard import factory as fd
from simboard.options import GPT_BYTES
from test_fwinst_check_bmap import fix_checksum, set_field



@pytest.fixture(scope="module", autouse=True)
def check_ready():
    require_fwinst_check()


def run_check(package, *args):
    return subprocess.run([FWINST_CHECK, str(package.image), str(package.tools), *args],
                          capture_output=True, text=True, timeout=120)


# --- package builders ----------------------------------------------------------------------

def to_version_1_2(text, image):
    """The block map in format 1.2: no checksums at all."""
    text = text.replace('version="2.0"', 'version="1.2"')
    text = re.sub(r"\s*<ChecksumType>.*?</ChecksumType>", "", text)
    text = re.sub(r"\s*<BmapFileChecksum>.*?</BmapFileChecksum>", "", text)
    return re.sub(r'<Range chksum="\w+">', "<Range>", text)


def to_version_1_3(text, image):
    """The block map in format 1.3: SHA-1 of each range in a sha1 attribute."""
    block = int(re.search(r"<BlockSize>\s*(\d+)", text).group(1))
    data = Path(image).read_bytes()

    def range_sha1(match):
        first, _, last = match.group(2).partition("-")
        first, last = int(first), int(last or first)
        digest = hashlib.sha1(data[first * block:(last + 1) * block]).hexdigest()
        return f'<Range sha1="{digest}">{match.group(2)}</Range>'

    text = text.replace('version="2.0"', 'version="1.3"')
    text = re.sub(r"\s*<ChecksumType>.*?</ChecksumType>", "", text)
    text = re.sub(r"<BmapFileChecksum>\s*\w+\s*</BmapFileChecksum>",
                  "<BmapFileSHA1> " + "0" * 40 + " </BmapFileSHA1>", text)
    text = re.sub(r'<Range chksum="(\w+)">\s*([\d-]+)\s*</Range>', range_sha1, text)
    return fix_checksum(text)


@dataclass
class Row:
    """How a package is built, the board it is installed on, the check's arguments."""
    installs: bool                      # what both must say
    size: int = 16 * MIB
    partitions: tuple = DEFAULT_PARTITIONS
    data: dict | None = None
    members: dict = field(default_factory=dict)
    image_edit: object = None           # fn(image path) after the block map was made
    bmap_edit: object = None            # fn(bmap text, image path) -> text
    tools_bytes: bytes | None = None    # the tool archive replaced by these bytes
    tools_edit: object = None           # fn(tool archive bytes) -> bytes
    board: dict = field(default_factory=dict)
    factory_copies: dict | None = None  # the board's factory data (factory_board)
    factory_result: dict | None = None  # the newest copy a sound install leaves
    check_args: tuple = ()
    verdicts: tuple = ()                # (verdict, topic pattern) lines the check must print
    compress: tuple = ()                # (suffix, program, args...): the image compressed by
                                        # the program (its standard input, "{dir}" its folder),
                                        # named so that bmaptool decompresses it


def build(row, where):
    where.mkdir()
    data = DEFAULT_DATA if row.data is None else row.data
    image = simboard.build_image(where / "install.img", row.size, partitions=row.partitions,
                                 data=data)
    bmap = simboard.build_bmap(image)
    if row.image_edit:
        row.image_edit(image)
    if row.bmap_edit:
        bmap.write_text(row.bmap_edit(bmap.read_text(), image))
    members = dict(row.members)
    if members.get("bmap", True) is None:
        bmap = None
    members.pop("bmap", None)
    tools = simboard.build_tools(where / "tools.tar", bmap=bmap, **members)
    if row.tools_bytes is not None:
        tools.write_bytes(row.tools_bytes)
    if row.tools_edit:
        tools.write_bytes(row.tools_edit(tools.read_bytes()))
    if not row.compress:
        return Package(image=image, bmap=bmap, tools=tools)
    suffix, *program = row.compress
    compressed = image.with_name(image.stem + suffix)
    with open(image, "rb") as source, open(compressed, "wb") as sink:
        subprocess.run([a.format(dir=image.parent) for a in program], stdin=source, stdout=sink,
                       check=True)
    image.unlink()
    return Package(image=compressed, bmap=bmap, tools=tools, image_arg="/pkg/" + compressed.name)


def changed_after(text, image):
    """The block map `text` as made, then two bytes of a mapped range changed."""
    poke(9 * MIB + 7, b"\x00\x01")(image)
    return text


def truncate(size):
    return lambda image: os.truncate(image, size)


BOOT_CODE = simboard.random_bytes(96 * 1024, seed=21)
# A boot code whose secure-boot value differs by family: Cedar's offset 752, Aspen's 624.
VALUE_752 = bytes.fromhex("c3d4e5f6")
VALUE_624 = bytes.fromhex("0a0b0c0d")
FAMILY_CODE = bytearray(simboard.random_bytes(8192, seed=22))
FAMILY_CODE[752:756] = VALUE_752
FAMILY_CODE[624:628] = VALUE_624
FAMILY_CODE = bytes(FAMILY_CODE)


def tee(value):
    return f"secure_boot=1\nfield.1={value.hex()}\n"


def without_zero_blocks(offset, data, block=4096):
    """{offset: bytes} of `data` at `offset` with its whole zero blocks left out: the holes
    a sparse image keeps where the data is zero."""
    pieces, start = {}, 0
    for at in range(-offset % block, len(data) - block + 1, block):
        if not any(data[at:at + block]):
            if at > start:
                pieces[offset + start] = data[start:at]
            start = at + block
    if start < len(data):
        pieces[offset + start] = data[start:]
    return pieces


MAC = {"mac.txt": "00:11:22:33:44:55\n"}
OLD_EDID = {"edid_checksum.bin": b"\x01old-edid"}
SMALL_CONTENT = {"edid_checksum.bin": b"\x02new-edid", "pq": None,
                 "pq/table.bin": simboard.random_bytes(5000, seed=14)}
# What a flush of SMALL_CONTENT writes into a copy: busybox tar's archive (the directory's
# header, each member's header and data in 512-byte blocks, two end blocks), the copy's header
# and its 1024 zero bytes after the trailer.
SMALL_CONTENT_COPY = 512 + (512 + 512) + 512 + (512 + 5120) + 1024 + 512 + 1024


def with_factory(first, sectors):
    """The default layout with a factory partition of `sectors` from sector `first`."""
    return (("boot", 2048, 8191), ("factory", first, first + sectors - 1), ("rootfs", 12288, 28671))


OLDER = {"mac.txt": "00:11:22:33:44:00\n", "panel.bin": b"first calibration"}
# New factory content with a zero file long enough to fill whole blocks.
SPARSE_CONTENT = {"pq": None, "pq/table.bin": simboard.random_bytes(5000, seed=14),
                  "blank.bin": bytes(16384)}

ROWS = {
    "good package": Row(True, members=dict(bootcode=BOOT_CODE)),
    "tool archive that is not tar": Row(False, tools_bytes=simboard.random_bytes(20000, seed=5),
                                        verdicts=(("fail", "tool archive"),)),
    "empty tool archive": Row(False, tools_bytes=b"", verdicts=(("fail", "tool archive"),)),
    "no block map": Row(False, members=dict(bmap=None, bootcode=BOOT_CODE),
                        verdicts=(("fail", "tool archive"),)),
    "no boot code": Row(True),
    # The boot partitions are 4 MiB, and a card refuses a write past their end.
    "boot code larger than the boot partition": Row(
        False, members=dict(bootcode=simboard.random_bytes(4 * MIB + 1, seed=23)),
        verdicts=(("fail", "tool archive"),)),
    "boot code as large as the boot partition": Row(
        True, members=dict(bootcode=simboard.random_bytes(4 * MIB, seed=24))),
    # A few KiB of tool archive: the check reads no more of it than the archive stores.
    "boot code of 2^62 bytes, stored sparse": Row(
        False, members=dict(bootcode=simboard.Hole(2**62)), verdicts=(("fail", "tool archive"),)),
    "block map that is not XML": Row(False, bmap_edit=lambda text, image: "not <xml",
                                     verdicts=(("fail", "block map"),)),
    "range beyond the image": Row(
        False, verdicts=(("fail", "block map"),),
        bmap_edit=lambda text, image: fix_checksum(text.replace(
            "</BlockMap>", '    <Range chksum="' + "0" * 64 + '"> 5000-5001 </Range>\n    </BlockMap>')
            .replace(re.search(r"<MappedBlocksCount>\s*\d+", text).group(0),
                     "<MappedBlocksCount> " + str(int(re.search(
                         r"<MappedBlocksCount>\s*(\d+)", text).group(1)) + 2)))),
    "truncated image": Row(False, image_edit=truncate(9 * MIB + 4096),
                           verdicts=(("fail", "block map"),)),
    "changed image byte": Row(False, image_edit=poke(1 * MIB + 100, b"\xff\x00\xff"),
                              verdicts=(("fail", "block map"),)),
    "block map whose own checksum is wrong": Row(
        False, verdicts=(("fail", "block map"),),
        bmap_edit=lambda text, image: text.replace("<BlockSize>", "<BlockSize> ", 1)),
    "MappedBlocksCount off by one": Row(
        False, verdicts=(("fail", "block map"),),
        bmap_edit=lambda text, image: fix_checksum(re.sub(
            r"<MappedBlocksCount>\s*(\d+)",
            lambda m: f"<MappedBlocksCount> {int(m.group(1)) + 1}", text))),
    "block map format 1.3 (SHA-1)": Row(True, bmap_edit=to_version_1_3),
    "block map format 1.2 (no checksums)": Row(True, bmap_edit=to_version_1_2,
                                               verdicts=(("warn", "block map"),)),
    "block map format 1.3 with a changed image byte": Row(
        False, bmap_edit=lambda text, image: changed_after(to_version_1_3(text, image), image),
        verdicts=(("fail", "block map"),)),
    # tar finds the compression itself.
    "gzip-compressed tool archive": Row(True, members=dict(bootcode=BOOT_CODE),
                                        tools_edit=lambda data: __import__("gzip").compress(data),
                                        verdicts=(("warn", "tool archive"),)),
    "empty image": Row(False, image_edit=truncate(0), verdicts=(("fail", "block map"),)),
    # bmaptool skips the size check of a 0-byte image: with nothing mapped it writes nothing.
    "empty image, MappedBlocksCount 0": Row(
        True, image_edit=truncate(0), verdicts=(("warn", "block map"),),
        bmap_edit=lambda text, image: fix_checksum(set_field(text, "MappedBlocksCount", " 0 "))),
    # A range past the end of the image ends bmaptool's copy there, whatever follows.
    "range past the end of the image, not counted": Row(
        True, verdicts=(("warn", "block map"),),
        bmap_edit=lambda text, image: fix_checksum(text.replace(
            "</BlockMap>", '<Range chksum="' + "0" * 64 + '"> 5000-5001 </Range><Range> x </Range>'
            "</BlockMap>"))),
    "empty block map": Row(False, bmap_edit=lambda text, image: "",
                           verdicts=(("fail", "block map"),)),
    "GPT header with a wrong CRC": Row(True, image_edit=poke(512 + 16, b"\xde\xad\xbe\xef"),
                                       bmap_edit=lambda text, image: build_bmap_text(image),
                                       verdicts=(("warn", "partition table"),)),
    # A loop device: bmaptool checks the size of a block device only.
    "image larger than the eMMC": Row(False, size=48 * MIB,
                                      board=dict(emmc_size=32 * MIB, loop=True),
                                      check_args=("--emmc-size", "32M"),
                                      verdicts=(("fail", "block map"),)),
    "UI archive without install_UI.exe": Row(
        True, members=dict(customer=simboard.tar_bytes({"readme.txt": "no program"})),
        board=dict(display="fb"), verdicts=(("warn", "tool archive"),)),
    # Secure boot: the value at the family's offset against the board's OTP field.
    "Cedar, value equal to the OTP field": Row(
        True, members=dict(bootcode=FAMILY_CODE),
        board=dict(family="KSV Cedar\n", tee=tee(VALUE_752)),
        check_args=("--family", "Cedar", "--otp-sg-id", VALUE_752.hex())),
    "Aspen, the same package: its value lies at 624": Row(
        False, members=dict(bootcode=FAMILY_CODE),
        board=dict(family="KSV Aspen\n", tee=tee(VALUE_752)),
        check_args=("--family", "Aspen", "--otp-sg-id", VALUE_752.hex()),
        verdicts=(("fail", "secure boot"),)),
    "OTP bytes in reverse order": Row(
        False, members=dict(bootcode=FAMILY_CODE),
        board=dict(family="KSV Larch\n", tee=tee(VALUE_752[::-1])),
        check_args=("--family", "Larch", "--otp-sg-id", VALUE_752[::-1].hex())),
    "boot code shorter than the offset, OTP field zero": Row(
        True, members=dict(bootcode=FAMILY_CODE[:700]),
        board=dict(family="KSV Cedar\n", tee=tee(bytes(4))),
        check_args=("--family", "Cedar", "--otp-sg-id", "00000000")),
    "boot code shorter than the offset, OTP field set": Row(
        False, members=dict(bootcode=FAMILY_CODE[:700]),
        board=dict(family="KSV Spruce\n", tee=tee(VALUE_752)),
        check_args=("--family", "Spruce", "--otp-sg-id", VALUE_752.hex())),
    "Rowan: no comparison": Row(
        True, members=dict(bootcode=FAMILY_CODE),
        board=dict(family="KSV Rowan\n", tee=tee(VALUE_624)),
        check_args=("--family", "Rowan", "--otp-sg-id", VALUE_624.hex())),
    # Factory installs.
    "factory install without a factory partition": Row(
        False, partitions=(("boot", 2048, 8191), ("rootfs", 12288, 28671)),
        members=dict(factory=True), verdicts=(("fail", "factory data"),)),
    "factory install, the image brings a valid copy 0": Row(
        True, partitions=PARTITIONS, members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1),
              FACTORY_OFFSET: fd.copy_image(NEW_CONTENT, 1)},
        factory_copies={0: (40, {"mac.txt": "00:11:22:33:44:55\n"})},
        factory_result=merged({"mac.txt": "00:11:22:33:44:55\n"}, NEW_CONTENT)),
    # The blocks of copy 0 that are zero are holes of the image: the board's old bytes stay.
    "factory install, copy 0 of the image partly unmapped": Row(
        False, partitions=PARTITIONS, members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1),
              **without_zero_blocks(FACTORY_OFFSET, fd.copy_image(SPARSE_CONTENT, 1))},
        factory_copies={0: (0, simboard.random_bytes(HALF, seed=7)), 1: (40, MAC)},
        factory_result=merged(MAC, SPARSE_CONTENT),
        verdicts=(("fail", "factory data"),)),
    "factory install, copy 0 of the image wholly mapped, zero blocks too": Row(
        True, partitions=PARTITIONS, members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1),
              FACTORY_OFFSET: fd.copy_image(SPARSE_CONTENT, 1)},
        factory_copies={0: (0, simboard.random_bytes(HALF, seed=7)), 1: (40, MAC)},
        factory_result=merged(MAC, SPARSE_CONTENT)),
    # Empty where the image is a hole: the board's older copy 0 shows through.
    "factory install, copy 0 of the image empty, its first block unmapped": Row(
        False, partitions=PARTITIONS, members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1),
              FACTORY_OFFSET + 8192: simboard.random_bytes(4096, seed=8)},
        factory_copies={0: (39, OLDER), 1: (40, MAC)}, factory_result=as_tree(MAC),
        verdicts=(("fail", "factory data"),)),
    # A block map that does not write copy 0: the installer takes nothing from the copy 0 the
    # board had, whatever it holds; the board's newest data is written back.
    "factory install, the image leaves copy 0 to the board": Row(
        True, partitions=PARTITIONS, members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1)},
        factory_copies={0: (40, MAC)}, factory_result=as_tree(MAC),
        verdicts=(("warn", "factory data"),)),
    "factory install, copy 0 left to the board, which holds an older copy there": Row(
        True, partitions=PARTITIONS, members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1)},
        factory_copies={0: (39, OLDER), 1: (40, MAC)}, factory_result=as_tree(MAC),
        verdicts=(("warn", "factory data"),)),
    "factory install, copy 0 left to the board, which holds zero bytes there": Row(
        True, partitions=PARTITIONS, members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1)},
        factory_copies={1: (40, MAC)}, factory_result=as_tree(MAC),
        verdicts=(("warn", "factory data"),)),
    "factory install, copy 0 left to the board, which holds other bytes there": Row(
        True, partitions=PARTITIONS, members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1)},
        factory_copies={0: (0, simboard.random_bytes(HALF, seed=7)), 1: (40, MAC)},
        factory_result=as_tree(MAC), verdicts=(("warn", "factory data"),)),
    "factory install, copy 0 of the image is no tar": Row(
        False, partitions=PARTITIONS, members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1),
              FACTORY_OFFSET: simboard.random_bytes(8192, seed=9)},
        factory_copies={0: (40, {"mac.txt": "00:11:22:33:44:55\n"})},
        verdicts=(("fail", "factory data"),)),
    # A compressed image: its table and copy 0 are what bmaptool decompresses.
    "factory install, a gzip image brings a valid copy 0": Row(
        True, partitions=PARTITIONS, members=dict(factory=True), compress=(".img.gz", "gzip", "-c"),
        data={1 * MIB: simboard.random_bytes(65536, seed=1),
              FACTORY_OFFSET: fd.copy_image(NEW_CONTENT, 1)},
        factory_copies={0: (40, MAC)}, factory_result=merged(MAC, NEW_CONTENT)),
    "factory install, an xz image's copy 0 partly unmapped": Row(
        False, partitions=PARTITIONS, members=dict(factory=True), compress=(".img.xz", "xz", "-c"),
        data={1 * MIB: simboard.random_bytes(65536, seed=1),
              **without_zero_blocks(FACTORY_OFFSET, fd.copy_image(SPARSE_CONTENT, 1))},
        factory_copies={0: (0, simboard.random_bytes(HALF, seed=7)), 1: (40, MAC)},
        factory_result=merged(MAC, SPARSE_CONTENT),
        verdicts=(("fail", "factory data"),)),
    "factory install, a tar.zst image whose copy 0 is no tar": Row(
        False, partitions=PARTITIONS, members=dict(factory=True),
        compress=(".tar.zst", "tar", "--zstd", "-c", "-f", "-", "-C", "{dir}", "install.img"),
        data={1 * MIB: simboard.random_bytes(65536, seed=1),
              FACTORY_OFFSET: simboard.random_bytes(8192, seed=9)},
        factory_copies={0: (40, MAC)}, verdicts=(("fail", "factory data"),)),
    # The factory partition of the image's own table, wherever and however large it is.
    "factory install, factory partition moved, the image brings a valid copy 0": Row(
        True, partitions=(("boot", 2048, 8191), ("rootfs", 8192, 24575), ("factory", 24576, 28671)),
        members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1),
              24576 * 512: fd.copy_image(NEW_CONTENT, 1)},
        factory_copies={0: (40, MAC)}, factory_result=merged(MAC, NEW_CONTENT)),
    "factory install, factory partition of an odd number of sectors": Row(
        False, partitions=with_factory(8192, 4095), members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1),
              FACTORY_OFFSET: fd.copy_image(NEW_CONTENT, 1)},
        factory_copies={0: (40, MAC)}, verdicts=(("fail", "factory data"),)),
    # Each flush writes busybox tar's archive of the factory directory into one half.
    "factory install, copies too small for any factory data": Row(
        False, partitions=with_factory(8192, 2), members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1)},
        factory_copies={0: (40, MAC)}, verdicts=(("fail", "factory data: a copy of"),)),
    "factory install, copies too small for the image's content": Row(
        False, partitions=with_factory(8192, 16), members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1),
              FACTORY_OFFSET: fd.copy_image(SMALL_CONTENT, 1)},
        factory_copies={0: (40, OLD_EDID)}, verdicts=(("fail", "factory data: a copy of"),)),
    # The board's data is only what the image's content replaces: the merge is that content.
    "factory install, copies just large enough for the image's content": Row(
        True, partitions=with_factory(8192, 2 * SMALL_CONTENT_COPY // 512),
        members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1),
              FACTORY_OFFSET: fd.copy_image(SMALL_CONTENT, 1)},
        factory_copies={0: (40, OLD_EDID)}, factory_result=merged(OLD_EDID, SMALL_CONTENT)),
    # The installer's lookup: the name as it stands, the first entry that has it.
    "factory install, the partition named \"Factory\"": Row(
        False, partitions=(("boot", 2048, 8191), ("Factory", 8192, 12287), ("rootfs", 12288, 28671)),
        members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1),
              FACTORY_OFFSET: fd.copy_image(NEW_CONTENT, 1)},
        factory_copies={0: (40, MAC)}, verdicts=(("fail", "factory data"),)),
    "factory install, two entries named factory": Row(
        True, partitions=(("boot", 2048, 8191), ("factory", 8192, 12287), ("factory", 12288, 16383),
                          ("rootfs", 16384, 28671)),
        members=dict(factory=True),
        data={1 * MIB: simboard.random_bytes(65536, seed=1),
              FACTORY_OFFSET: fd.copy_image(NEW_CONTENT, 1)},
        factory_copies={0: (40, MAC)}, factory_result=merged(MAC, NEW_CONTENT)),
    "factory install, factory partition not below 4 GiB": Row(
        False, size=16 * MIB,
        partitions=(("boot", 2048, 8191), ("rootfs", 12288, 28671)),
        members=dict(factory=True),
        image_edit=lambda image: None, verdicts=(("fail", "factory data"),)),
}


def build_bmap_text(image):
    """A fresh block map of the edited image."""
    return simboard.build_bmap(image, Path(image).with_suffix(".fresh.bmap")).read_text()


def far_factory_entry(image):
    """An entry "factory" far above 4 GiB in the third slot, the table's CRC made good."""
    import struct
    import zlib
    with open(image, "r+b") as out:
        out.seek(1024 + 2 * 128)
        entry = bytearray(128)
        entry[0:16] = bytes(range(1, 17))
        entry[16:32] = bytes(range(17, 33))
        struct.pack_into("<QQ", entry, 32, 9 << 23, (9 << 23) + 4095)
        entry[56:56 + 14] = "factory".encode("utf-16-le")
        out.write(entry)
        out.seek(1024)
        entries = out.read(128 * 128)
        out.seek(512)
        header = bytearray(out.read(92))
        struct.pack_into("<I", header, 88, zlib.crc32(entries))
        struct.pack_into("<I", header, 16, 0)
        struct.pack_into("<I", header, 16, zlib.crc32(bytes(header)))
        out.seek(512)
        out.write(header)


ROWS["factory install, factory partition not below 4 GiB"].image_edit = far_factory_entry
ROWS["factory install, factory partition not below 4 GiB"].bmap_edit = (
    lambda text, image: build_bmap_text(image))


@pytest.mark.parametrize("name", ROWS)
def test_check_agrees_with_the_board(name, tmp_path, run_board):
    row = ROWS[name]
    package = build(row, tmp_path / "package")

    check = run_check(package, *row.check_args)
    assert check.returncode in (0, 1), check.stderr
    for kind, topic in row.verdicts:
        assert re.search(rf"^{kind}  {topic}", check.stdout, re.M), check.stdout

    if row.factory_copies is not None:
        board = factory_board(tmp_path, row.factory_copies, loop=True, **row.board)
    else:
        board = default_board(**row.board)
    result = run_board(package.args, board=board, files=package.files)
    assert result.restarted or result.failed, result.console[-2000:]

    assert (check.returncode == 0) == row.installs, check.stdout
    installed = result.restarted
    if installed and row.factory_result is not None:
        copies = fd.read_copies(result.emmc)
        installed = fd.contents(copies[fd.newest(copies)]) == row.factory_result
    assert installed == row.installs, (check.stdout, result.console[-3000:])


def test_json_gives_the_same_verdicts(tmp_path):
    row = ROWS["GPT header with a wrong CRC"]
    package = build(row, tmp_path / "package")
    text = run_check(package)
    out = run_check(package, "--json")
    assert out.returncode == text.returncode == 0
    report = json.loads(out.stdout)
    lines = [f"{c['verdict']}  {c['topic']}" + (f" ({c['family']})" if "family" in c else "")
             + f": {c['text']}" for c in report["checks"]]
    assert lines == text.stdout.split("\n\nsummary")[0].splitlines()
    assert report["result"] == "pass" and report["exit_status"] == 0
    assert report["installs_on"] == ["Cedar", "Willow", "Spruce", "Larch", "Aspen", "Rowan"]
    # A warning fails a strict check.
    assert run_check(package, "--strict").returncode == 1


# The check's line of the factory window; its group: the bytes the image writes in it.
WINDOW = r"^pass  factory window: .*?\((\d+) bytes\) written "


def powercut_window(package, where, *args):
    """The factory window of a journaled `simboard powercut` run of the package, on a board
    whose factory data is MAC (seq 40)."""
    data = where / "data"
    data.mkdir()
    (data / "mac.txt").write_text(MAC["mac.txt"])
    done = subprocess.run(
        [sys.executable, "-m", "simboard", "powercut", str(package.image), str(package.tools),
         "--fwinst", FWINST, "--factory-data", str(data), "--factory-seq", "40", *args,
         "--emmc-size", "32M", "--no-loop", "--json"],
        cwd=REPO, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)["window"]


def test_the_factory_window_is_what_simboard_powercut_measures(tmp_path):
    """The check's factory window of a package, and the one it gives for the factory partition
    placed last, against the image write's bytes in the window of a journaled run of each;
    an image that does not write the factory partition opens none."""
    boot, rootfs = simboard.random_bytes(65536, seed=1), simboard.random_bytes(300000, seed=2)
    copy = fd.copy_image(NEW_CONTENT, 1)
    layouts = {
        "factory second": (PARTITIONS, {1 * MIB: boot, FACTORY_OFFSET: copy, 8 * MIB: rootfs}),
        "factory last": ((("boot", 2048, 8191), ("rootfs", 8192, 24575), ("factory", 24576, 28671)),
                         {1 * MIB: boot, 4 * MIB: rootfs, 12 * MIB: copy}),
        "factory untouched": (PARTITIONS, {1 * MIB: boot, 8 * MIB: rootfs}),
    }
    said, measured = {}, {}
    for name, (partitions, content) in layouts.items():
        package = build(Row(True, partitions=partitions, data=content,
                            members=dict(factory=True)), tmp_path / name.replace(" ", "-"))
        check = run_check(package, "--emmc-write-mbps", "100")
        said[name] = re.search(WINDOW + r".*?, (\d+\.\d+) s at 100 MB/s.*$", check.stdout,
                               re.M)
        untouched = ("pass  factory window: the image write leaves the factory partition as it is"
                     in check.stdout)
        assert bool(said[name]) != untouched, check.stdout
        measured[name] = powercut_window(package, tmp_path / name.replace(" ", "-"))
        if untouched:
            assert measured[name] is None
            continue
        assert measured[name]["image_bytes"] == int(said[name].group(1))
        assert measured[name]["image_seconds_model"] == pytest.approx(
            float(said[name].group(2)), abs=0.0006)
    last = re.search(r"placing the factory partition last in the image's layout shrinks it to "
                     r".*? \((\d+) bytes\)", said["factory second"].group(0))
    assert last and int(last.group(1)) == measured["factory last"]["image_bytes"]
    assert measured["factory last"]["image_bytes"] < measured["factory second"]["image_bytes"]
    assert "the factory partition is the last in the layout already" in \
        said["factory last"].group(0)


def test_the_factory_window_of_a_compressed_image_is_what_simboard_powercut_measures(tmp_path):
    """The check reads the window of a gzip image through its decompression; the journaled run
    writes the same bytes in it (the board's old table, for the factory data, is the one the
    image brings)."""
    layout = dict(partitions=PARTITIONS, members=dict(factory=True),
                  data={1 * MIB: simboard.random_bytes(65536, seed=1),
                        FACTORY_OFFSET: fd.copy_image(NEW_CONTENT, 1),
                        8 * MIB: simboard.random_bytes(300000, seed=2)})
    plain = build(Row(True, **layout), tmp_path / "plain")
    table = tmp_path / "table.bin"
    table.write_bytes(plain.image.read_bytes()[:GPT_BYTES])
    package = build(Row(True, compress=(".img.gz", "gzip", "-c"), **layout), tmp_path / "package")
    said = re.search(WINDOW, run_check(package, "--emmc-write-mbps", "100").stdout, re.M)
    window = powercut_window(package, tmp_path, "--old-gpt", str(table))
    assert said and window["image_bytes"] == int(said.group(1))
    assert int(said.group(1)) == int(re.search(
        WINDOW, run_check(plain, "--emmc-write-mbps", "100").stdout, re.M).group(1))


def test_json_is_utf8_whatever_bytes_a_member_name_holds(tmp_path):
    # Names as busybox tar stores them: bytes that are no UTF-8, an escape sequence.
    content = {"mac\udcff.txt": "x", "\x1b[2Jwipe": "y", "caf\u00e9": "z"}
    package = build(Row(True, partitions=PARTITIONS, members=dict(factory=True),
                        data={FACTORY_OFFSET: fd.copy_image(content, 1)}), tmp_path / "package")
    runs = {form: subprocess.run([FWINST_CHECK, str(package.image), str(package.tools), *form],
                                 capture_output=True, timeout=120) for form in ((), ("--json",))}
    report = json.loads(runs[("--json",)].stdout.decode("utf-8"))
    text = runs[()].stdout.decode("utf-8")
    lines = [f"{c['verdict']}  {c['topic']}" + (f" ({c['family']})" if "family" in c else "")
             + f": {c['text']}" for c in report["checks"]]
    assert lines == text.split("\n\nsummary")[0].splitlines()
    brings = next(line for line in lines if "it brings:" in line)
    assert set(brings.split("it brings: ")[1].split(", ")) == {
        "\\x1b[2Jwipe", "caf\u00e9", "mac\\xff.txt"}, brings


@pytest.mark.parametrize("args", [(), ("only-one",), ("--family", "Oak"), ("--otp-sg-id", "12"),
                                  ("--emmc-size", "8Q"), ("--emmc-write-mbps", "0"),
                                  ("--bogus",)])
def test_bad_usage_exits_2(args, tmp_path):
    paths = [] if args == () or args == ("only-one",) else ["a.img", "t.tar"]
    out = subprocess.run([FWINST_CHECK, *paths, *args], capture_output=True, text=True)
    assert out.returncode == 2
    assert "usage: fwinst-check IMAGE TOOLS" in out.stderr


def test_time_grows_with_the_mapped_bytes_and_falls_with_the_speed(tmp_path):
    package = build(Row(True, data={1 * MIB: simboard.random_bytes(12 * MIB, seed=3)}),
                    tmp_path / "package")
    seconds = {}
    for mbps in ("10", "40"):
        out = run_check(package, "--emmc-write-mbps", mbps).stdout
        seconds[mbps] = float(re.search(r"image (\d+\.\d) s", out).group(1))
    mapped = sum(end - start for start, end in simboard.mapped_ranges(package.bmap))
    assert seconds["40"] == pytest.approx(mapped / 40e6, abs=0.051)
    assert seconds["10"] == pytest.approx(mapped / 10e6, abs=0.051)


def test_the_demo_package_passes(tmp_path):
    subprocess.run([str(REPO / "tools" / "simboard"), "package", str(tmp_path)], check=True,
                   capture_output=True)
    package = Package(image=tmp_path / "install.img", bmap=tmp_path / "install.bmap",
                      tools=tmp_path / "tools.tar")
    out = run_check(package)
    assert out.returncode == 0, out.stdout
    assert "result: PASS" in out.stdout
    assert "customer.tar starts install_UI.exe" in out.stdout
