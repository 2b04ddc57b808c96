"""fwinst-check against bmaptool on block maps: each map, made by `bmaptool create` and
edited as maps go wrong, is checked by the package check and written by a real `bmaptool
copy` to a plain file; the check passes exactly the maps bmaptool writes."""

import hashlib
import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

import simboard
from conftest import FWINST_CHECK, require_fwinst_check
from simboard import MIB

BLOCK = 4096
SIZE = 1 * MIB  # 256 blocks
DATA = {64 * 1024: simboard.random_bytes(8192, seed=31),
        512 * 1024: simboard.random_bytes(4096 + 100, seed=32)}
ZERO_SUM = hashlib.sha256(bytes(BLOCK)).hexdigest()


@pytest.fixture(scope="module", autouse=True)
def check_ready():
    require_fwinst_check()


# --- edits of a block map ------------------------------------------------------------------

def fix_checksum(text):
    """The map's own checksum recomputed as bmaptool computes it: BmapFileChecksum by its
    ChecksumType, or a 1.x map's BmapFileSHA1 (left alone for a map without one, or for a
    checksum type Python has no fixed-length digest of)."""
    kind = re.search(r"<ChecksumType>([^<]*)</ChecksumType>", text)
    element = "BmapFileChecksum" if kind else "BmapFileSHA1"
    algorithm = kind.group(1).strip() if kind else "sha1"
    try:
        length = len(hashlib.new(algorithm).hexdigest())
    except (ValueError, TypeError):
        return text
    old = re.search(rf"<{element}>\s*(\w+)\s*</{element}>", text)
    if not old:
        return text
    zeroed = text.replace(old.group(1), "0" * length, 1)
    return zeroed.replace("0" * length, hashlib.new(algorithm, zeroed.encode()).hexdigest(), 1)


def checksums_of(kind, name=None):
    """Every range's checksum made with hashlib's `kind`, the map's type named `name`."""
    def edit(text, image):
        data = Path(image).read_bytes()

        def range_sum(match):
            first, _, last = match.group(1).partition("-")
            piece = data[int(first) * BLOCK:(int(last or first) + 1) * BLOCK]
            digest = hashlib.new(kind, piece)
            value = digest.hexdigest(16) if kind.startswith("shake") else digest.hexdigest()
            return f'<Range chksum="{value}"> {match.group(1)} </Range>'
        text = re.sub(r'<Range chksum="\w+">\s*([\d-]+)\s*</Range>', range_sum, text)
        return set_field(text, "ChecksumType", f" {name or kind} ")
    return edit


def mapped(text):
    return int(re.search(r"<MappedBlocksCount>\s*(\d+)", text).group(1))


def set_field(text, name, value):
    return re.sub(rf"<{name}>[^<]*</{name}>", f"<{name}>{value}</{name}>", text, count=1)


def add_ranges(*ranges):
    def edit(text, image):
        return text.replace("</BlockMap>", "".join(ranges) + "</BlockMap>")
    return edit


def last_range(edit_blocks, checksum=None):
    """The last Range's blocks (and checksum) changed: edit_blocks(first, last) -> text."""
    def edit(text, image):
        matches = list(re.finditer(r'<Range chksum="(\w+)">\s*([\d-]+)\s*</Range>', text))
        m = matches[-1]
        first, _, last = m.group(2).partition("-")
        blocks = edit_blocks(int(first), int(last or first))
        sum_ = checksum if checksum is not None else m.group(1)
        return text[:m.start()] + f'<Range chksum="{sum_}"> {blocks} </Range>' + text[m.end():]
    return edit


def doctype(declaration, before="</bmap>", insert=""):
    def edit(text, image):
        text = text.replace("<bmap ", declaration + "\n<bmap ", 1)
        return text.replace(before, insert + before, 1)
    return edit


def checksum_entity(value=None):
    """The last range's checksum given by an internal entity (holding `value`, or the range's
    own checksum)."""
    def edit(text, image):
        *_, m = re.finditer(r'<Range chksum="(\w+)">', text)
        text = text[:m.start()] + '<Range chksum="&c;">' + text[m.end():]
        return doctype(f'<!DOCTYPE bmap [<!ENTITY c "{value or m.group(1)}">]>')(text, image)
    return edit


def swap_ranges(text, a, b):
    ranges = list(re.finditer(r"<Range[^>]*>[^<]*</Range>", text))
    first, second = sorted((ranges[a], ranges[b]), key=lambda m: m.start())
    return (text[:first.start()] + second.group(0) + text[first.end():second.start()]
            + first.group(0) + text[second.end():])


def repeat_range(index):
    def edit(text, image):
        again = list(re.finditer(r"<Range[^>]*>[^<]*</Range>", text))[index].group(0)
        return text.replace("</BlockMap>", again + "</BlockMap>")
    return edit


def last_range_text(make):
    """The last Range's text made by make(first, last), its checksum kept."""
    def edit(text, image):
        *_, m = re.finditer(r'(<Range chksum="\w+">)\s*(\d+)-(\d+)\s*</Range>', text)
        return text[:m.start()] + m.group(1) + make(m.group(2), m.group(3)) + "</Range>" + \
            text[m.end():]
    return edit


def checksum_by_default(value=None):
    """The last range without its checksum attribute, which the DTD's default gives it
    (`value`, or the range's own checksum)."""
    def edit(text, image):
        *_, m = re.finditer(r'<Range chksum="(\w+)">', text)
        text = text[:m.start()] + "<Range>" + text[m.end():]
        return doctype(f'<!DOCTYPE bmap [<!ATTLIST Range chksum CDATA "{value or m.group(1)}">]>')(
            text, image)
    return edit


def negative_block_size(text, image):
    size = int(re.search(r"<ImageSize>\s*(\d+)", text).group(1))
    text = set_field(text, "BlockSize", f" {-BLOCK} ")
    return set_field(text, "BlocksCount", f" {(size - BLOCK - 1) // -BLOCK} ")


def no_ranges(text):
    text = re.sub(r"<Range[^>]*>[^<]*</Range>\s*", "", text)
    return set_field(text, "MappedBlocksCount", " 0 ")


def chain(*edits):
    def edit(text, image):
        for one in edits:
            text = one(text, image)
        return text
    return edit


def mapped_plus(count):
    return lambda text, image: set_field(text, "MappedBlocksCount", f" {mapped(text) + count} ")


def fragmented_map(ranges):
    """A map of `ranges` one-block ranges over a sparse image of zeros, every other block."""
    def build(where):
        image = where / "install.img"
        with open(image, "wb") as out:
            out.truncate(2 * ranges * 512)
        body = "".join(f'<Range chksum="{hashlib.sha256(bytes(512)).hexdigest()}">{2 * i}</Range>\n'
                       for i in range(ranges))
        text = ('<?xml version="1.0" ?>\n<bmap version="2.0">\n'
                f"<ImageSize> {2 * ranges * 512} </ImageSize>\n<BlockSize> 512 </BlockSize>\n"
                f"<BlocksCount> {2 * ranges} </BlocksCount>\n"
                f"<MappedBlocksCount> {ranges} </MappedBlocksCount>\n"
                "<ChecksumType> sha256 </ChecksumType>\n"
                f"<BmapFileChecksum> {'0' * 64} </BmapFileChecksum>\n<BlockMap>\n{body}"
                "</BlockMap>\n</bmap>\n")
        return image, text
    return build


def poke_byte(image, offset):
    with open(image, "r+b") as out:
        out.seek(offset)
        byte = out.read(1)
        out.seek(offset)
        out.write(bytes([byte[0] ^ 0xff]))


def large_image(size, data):
    """A sparse image of `size` bytes holding `data` ({offset: bytes}), its map by bmaptool."""
    def build(where):
        image = where / "install.img"
        with open(image, "wb") as out:
            out.truncate(size)
            for offset, piece in data.items():
                out.seek(offset)
                out.write(piece)
        return image, simboard.build_bmap(image).read_text()
    return build


@dataclass
class Row:
    writes: bool              # bmaptool copy writes the image, and the check passes it
    edit: object = None       # fn(map text, image path) -> map text; its checksum is redone
    image_edit: object = None  # fn(image path) after the map was made
    build: object = None      # fn(directory) -> (image, map text) instead of bmaptool create
    verdicts: tuple = ()      # (verdict, text pattern) of block map lines the check prints
    keep_checksum: bool = False


LAST_BATCH = 1 * MIB // BLOCK  # blocks bmaptool reads at a time

ROWS = {
    "map as bmaptool made it": Row(True, verdicts=(("pass", "every range lies inside"),)),
    # Where the image ends.
    "last range runs past the end: bmaptool reads to the end": Row(
        True, last_range(lambda f, last: f"{f}-{last + 8}"),
        verdicts=(("warn", "run past the end of the image"),)),
    "range wholly past the end after the last": Row(
        True, add_ranges(f'<Range chksum="{ZERO_SUM}"> 300-310 </Range>'),
        verdicts=(("warn", "bmaptool stops at the end of the image: ranges past it are not "
                           "written"),)),
    "range past the end, then ranges inside it and one unreadable": Row(
        True, add_ranges(f'<Range chksum="{ZERO_SUM}"> 300 </Range>',
                         f'<Range chksum="{ZERO_SUM}"> 100 </Range>', "<Range> zz </Range>"),
        verdicts=(("warn", "bmaptool stops at the end"),)),
    "range past the end counted in MappedBlocksCount": Row(
        False, chain(add_ranges(f'<Range chksum="{ZERO_SUM}"> 300-301 </Range>'), mapped_plus(2)),
        verdicts=(("fail", "bmaptool writes"),)),
    "range past the end over batches: its wrong checksum is never compared": Row(
        True, last_range(lambda f, last: f"{f}-{last + 2 * LAST_BATCH}", checksum="0" * 64),
        verdicts=(("warn", "bmaptool stops at the end"),)),
    "range past the end inside its last batch, wrong checksum": Row(
        False, last_range(lambda f, last: f"{f}-{last + 4}", checksum="0" * 64),
        verdicts=(("fail", "do not match their checksum"),)),
    # The ranges as ElementTree gives them, in the map's order.
    "ranges out of order": Row(True, lambda text, image: swap_ranges(text, 0, 1)),
    "a range twice, counted twice": Row(True, chain(repeat_range(0), mapped_plus(5))),
    "a range twice, counted once": Row(False, repeat_range(0),
                                       verdicts=(("fail", "bmaptool writes 19 blocks"),)),
    "range text split by a comment and a CDATA section": Row(
        True, last_range_text(lambda first, last: f"{first}<!-- - --><![CDATA[-{last}]]>")),
    "range with a child: its text ends there": Row(
        False, last_range_text(lambda first, last: f"{first}<x/>-{last}"),
        verdicts=(("fail", "do not match their checksum"),)),
    "range in a namespace of its own is no Range": Row(
        False, lambda text, image: text.replace("<Range ", '<Range xmlns="urn:x" ', 1),
        verdicts=(("fail", "bmaptool writes 9 blocks"),)),
    "range checksum from the DTD's attribute default": Row(True, checksum_by_default()),
    "range checksum from the DTD's attribute default, a wrong one": Row(
        False, checksum_by_default("0" * 64), verdicts=(("fail", "do not match their checksum"),)),
    "unreadable range inside the image": Row(
        False, add_ranges("<Range> 5-x </Range>"), verdicts=(("fail", "Range .* not FIRST-LAST"),)),
    "range ending at -0 after its first block": Row(
        False, add_ranges("<Range> 5--0 </Range>"), verdicts=(("fail", "first > last"),)),
    # A 0-byte image: bmaptool compares its size with nothing.
    "empty image, MappedBlocksCount 0": Row(
        True, lambda text, image: set_field(text, "MappedBlocksCount", "0"),
        image_edit=lambda image: os.truncate(image, 0),
        verdicts=(("warn", "the image is empty"),)),
    "empty image, map as made": Row(False, image_edit=lambda image: os.truncate(image, 0),
                                    verdicts=(("fail", "bmaptool writes 0 blocks"),)),
    # Numbers as Python's int(text.strip()).
    "numbers with signs, underscores, zeros and Unicode": Row(
        True, chain(lambda text, image: set_field(text, "BlockSize", "\u00a0+4_096\u2003"),
                    lambda text, image: set_field(text, "ImageSize", " 000\uff11048576 "),
                    lambda text, image: set_field(text, "BlocksCount", "\u0968\u096b\u096c"))),
    # A negative BlockSize passes bmaptool's geometry check (a floor division) and reads no block.
    "negative BlockSize, nothing mapped": Row(
        True, chain(negative_block_size, lambda text, image: no_ranges(text)),
        verdicts=(("warn", "BlockSize is negative"),)),
    "negative BlockSize, ranges mapped": Row(
        False, negative_block_size, verdicts=(("fail", "negative BlockSize"),)),
    "number of 4301 digits": Row(
        False, lambda text, image: set_field(text, "BlockSize", "0" * 4297 + "4096"),
        verdicts=(("fail", "BlockSize is not a number"),)),
    "range with an empty checksum": Row(
        True, lambda text, image: re.sub(r'chksum="\w+"', 'chksum=""', text, count=1),
        verdicts=(("warn", "without a checksum compared"),)),
    # Checksum types by hashlib's names.
    "checksums sha3_256": Row(True, checksums_of("sha3_256")),
    "checksums blake2b": Row(True, checksums_of("blake2b")),
    "checksums SHA512_256": Row(True, checksums_of("sha512_256", "SHA512_256")),
    "checksums SHA3_256 (a name hashlib lacks)": Row(
        False, checksums_of("sha3_256", "SHA3_256"), verdicts=(("fail", "is unknown"),)),
    "checksums shake_128 (no fixed length)": Row(
        False, checksums_of("shake_128"), verdicts=(("fail", "is unknown"),)),
    # Entities: what ElementTree cannot expand fails bmaptool's parse wherever it is used.
    "external entity used in an element bmaptool ignores": Row(
        False, doctype('<!DOCTYPE bmap [<!ENTITY e SYSTEM "/etc/hostname">]>',
                       insert="<Note>&e;</Note>"),
        verdicts=(("fail", "entity &e; .*cannot be expanded"),)),
    "external entity declared, never used": Row(
        True, doctype('<!DOCTYPE bmap [<!ENTITY e SYSTEM "/etc/hostname">]>')),
    "undeclared entity under an external DTD": Row(
        False, doctype('<!DOCTYPE bmap SYSTEM "bmap.dtd">', insert="<Note>&u;</Note>"),
        verdicts=(("fail", "entity &u; .*cannot be expanded"),)),
    "undeclared entity in an attribute under an external DTD": Row(
        True, doctype('<!DOCTYPE bmap SYSTEM "bmap.dtd">', insert="<Note a='&u;'/>")),
    "external entity in an attribute": Row(
        False, doctype('<!DOCTYPE bmap [<!ENTITY e SYSTEM "/etc/hostname">]>',
                       insert="<Note a='&e;'/>"),
        verdicts=(("fail", "not well-formed XML .*external entity in attribute"),)),
    "external entity as the block size": Row(
        False, chain(doctype('<!DOCTYPE bmap [<!ENTITY e SYSTEM "/etc/hostname">]>'),
                     lambda text, image: set_field(text, "BlockSize", "&e;")),
        verdicts=(("fail", "entity &e; .*cannot be expanded"),)),
    "external entity in a range": Row(
        False, chain(doctype('<!DOCTYPE bmap [<!ENTITY e SYSTEM "/etc/hostname">]>'),
                     last_range(lambda f, last: f"{f}-{last}&e;")),
        verdicts=(("fail", "entity &e; .*cannot be expanded"),)),
    "external parameter entity read in the DTD": Row(
        True, doctype('<!DOCTYPE bmap [<!ENTITY % p SYSTEM "/etc/hostname"> %p;]>')),
    "undeclared entity in text, no DTD": Row(
        False, doctype("", insert="<Note>&u;</Note>"),
        verdicts=(("fail", "not well-formed XML .*undefined entity"),)),
    "undeclared entity in an attribute, no DTD": Row(
        False, doctype("", insert="<Note a='&u;'/>"),
        verdicts=(("fail", "not well-formed XML .*undefined entity"),)),
    "undeclared entity in text under an internal DTD": Row(
        False, doctype('<!DOCTYPE bmap [<!ENTITY d "x">]>', insert="<Note>&u;</Note>"),
        verdicts=(("fail", "not well-formed XML .*undefined entity"),)),
    "internal entity as a range's checksum": Row(True, checksum_entity()),
    "internal entity as a range's checksum, a wrong one": Row(
        False, checksum_entity("0" * 64), verdicts=(("fail", "do not match their checksum"),)),
    "internal entity holding an external one": Row(
        False, doctype('<!DOCTYPE bmap [<!ENTITY x SYSTEM "x"><!ENTITY e "a&x;">]>',
                       insert="<Note>&e;</Note>"),
        verdicts=(("fail", "entity &x; .*cannot be expanded"),)),
    "internal entity as the block size": Row(
        True, chain(doctype('<!DOCTYPE bmap [<!ENTITY b "4096">]>'),
                    lambda text, image: set_field(text, "BlockSize", "&b;"))),
    "entity expansion attack": Row(
        False, doctype("<!DOCTYPE bmap [<!ENTITY a \"" + "a" * 64 + "\">"
                       + "".join(f"<!ENTITY {n} \"{('&' + p + ';') * 16}\">"
                                 for p, n in zip("abcde", "bcdef")) + "]>",
                       insert="<Note>&f;</Note>"),
        verdicts=(("fail", "not well-formed XML"),)),
    "quadratic expansion": Row(
        False, doctype('<!DOCTYPE bmap [<!ENTITY q "' + "q" * 32768 + '">]>',
                       insert="<Note>" + "&q;" * 2048 + "</Note>"),
        verdicts=(("fail", "not well-formed XML .*amplification"),)),
    "default namespace": Row(
        False, lambda text, image: text.replace("<bmap ", '<bmap xmlns="urn:b" ', 1),
        verdicts=(("fail", "no BlockSize"),)),
    "unbound prefix": Row(False, doctype("", insert="<q:Note/>"),
                          verdicts=(("fail", "unbound prefix"),)),
    # Offsets past 4 GiB, and a range across it.
    "sparse image of 6 GiB, ranges past 4 GiB": Row(True, build=large_image(
        6 << 30, {(4 << 30) - 8192: simboard.random_bytes(3 * BLOCK, seed=33),
                  (5 << 30) + BLOCK: simboard.random_bytes(2 * MIB, seed=34)})),
    "sparse image of 6 GiB, a changed byte past 4 GiB": Row(
        False, build=large_image(6 << 30, {(5 << 30): simboard.random_bytes(BLOCK, seed=35)}),
        image_edit=lambda image: poke_byte(image, (5 << 30) + 9),
        verdicts=(("fail", "do not match their checksum"),)),
    # Size: a fragmented image's map of 4.5 MiB.
    "map of 45,000 ranges": Row(True, build=fragmented_map(45000)),
}


def run_check(image, tools):
    return subprocess.run([FWINST_CHECK, str(image), str(tools)], capture_output=True,
                          text=True, timeout=300)


def bmaptool_copy(image, bmap, out):
    return subprocess.run(["bmaptool", "-q", "copy", "--bmap", str(bmap), str(image), str(out)],
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("name", ROWS)
def test_check_agrees_with_bmaptool(name, tmp_path):
    row = ROWS[name]
    if row.build:
        image, text = row.build(tmp_path)
    else:
        image = simboard.build_image(tmp_path / "install.img", SIZE,
                                     partitions=(("rootfs", 64, 1983),), data=DATA)
        text = simboard.build_bmap(image).read_text()
    if row.edit:
        text = row.edit(text, image)
    if not row.keep_checksum:
        text = fix_checksum(text)
    if row.image_edit:
        row.image_edit(image)
    bmap = tmp_path / "edited.bmap"
    bmap.write_text(text, encoding="utf-8")
    tools = simboard.build_tools(tmp_path / "tools.tar", bmap=bmap)

    check = run_check(image, tools)
    assert check.returncode in (0, 1), check.stderr
    copy = bmaptool_copy(image, bmap, tmp_path / "written.img")
    (tmp_path / "written.img").unlink(missing_ok=True)

    assert (copy.returncode == 0) == row.writes, copy.stderr[-2000:]
    assert (check.returncode == 0) == row.writes, check.stdout
    for kind, pattern in row.verdicts:
        assert re.search(rf"^{kind}  block map: .*{pattern}", check.stdout, re.M), check.stdout


def strace_works():
    try:
        return subprocess.run(["strace", "-o", "/dev/null", "true"], capture_output=True,
                              timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@pytest.mark.parametrize("declaration, use", [
    ('<!DOCTYPE bmap [<!ENTITY e SYSTEM "{target}">]>', "<Note>&e;</Note>"),
    ('<!DOCTYPE bmap [<!ENTITY e SYSTEM "{target}">]>', "<Note a='&e;'/>"),
    ('<!DOCTYPE bmap [<!ENTITY % p SYSTEM "{target}"> %p;]>', ""),
    ('<!DOCTYPE bmap SYSTEM "{target}">', "<Note>&u;</Note>"),
])
@pytest.mark.parametrize("target", ["/etc/hostname", "http://127.0.0.1:9/bmap.dtd"])
def test_entities_open_no_file_and_no_socket(declaration, use, target, tmp_path):
    if not strace_works():
        pytest.skip("strace cannot trace here")
    image = simboard.build_image(tmp_path / "install.img", SIZE,
                                 partitions=(("rootfs", 64, 1983),), data=DATA)
    text = simboard.build_bmap(image).read_text()
    text = doctype(declaration.format(target=target), insert=use)(text, image)
    bmap = tmp_path / "edited.bmap"
    bmap.write_text(fix_checksum(text), encoding="utf-8")
    tools = simboard.build_tools(tmp_path / "tools.tar", bmap=bmap)
    trace = tmp_path / "trace"
    # A sanitized build's leak check does not work under ptrace.
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    done = subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e",
                           "trace=open,openat,openat2,socket,connect", FWINST_CHECK, str(image),
                           str(tools)], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode in (0, 1), done.stderr
    calls = trace.read_text().splitlines()
    assert not [c for c in calls if "socket(" in c or "connect(" in c], calls
    opened = [c for c in calls if "open" in c and ("/etc/hostname" in c or "bmap.dtd" in c)]
    assert not opened, opened
    # What the check opens: the image, the tool archive, and libraries and configuration.
    assert any(str(tools) in c for c in calls)
