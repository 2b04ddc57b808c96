"""The power-cut explorer on journals written here by hand: the commit schemes it must find
broken and the ones it must pass, its figures, and its own reading of the formats."""

import base64
import struct

import pytest

from simboard import factory as fd
from simboard.powercut import Limits, explore, judges, report

MIB = 1 << 20
FACTORY = 8192 * 512                # the partition: sectors 8192 to 12287, two halves of 1 MiB
HALF = MIB
BOARD = {"mac.txt": "00:11:22:33:44:55\n", "cal": None, "cal/panel.bin": bytes(range(256)) * 12}
MERGED = {**BOARD, "pq": None, "pq/table.bin": bytes(range(7, 250)) * 20}
CODE = bytes(range(256)) * 39 + bytes(range(16))     # 10,000 bytes: three 4096-byte blocks


def table(at=FACTORY):
    """A protective MBR and header left zero, and an entry array naming "factory"."""
    entry = bytearray(128)
    struct.pack_into("<QQ", entry, 32, at // 512, at // 512 + 2 * HALF // 512 - 1)
    entry[56:70] = "factory".encode("utf-16-le")
    return bytes(1024) + bytes(entry) + bytes(16384 - 128)


def emmc(copies=None):
    """The user area before the run: the table and the board's copies {index: (seq, tree)}."""
    data = bytearray(FACTORY + 2 * HALF)
    data[:17408] = table()
    for index, (seq, tree) in (copies or {}).items():
        image = fd.copy_image(tree, seq)
        data[FACTORY + index * HALF:FACTORY + index * HALF + len(image)] = image
    return bytes(data)


class Journal:
    """Records as the simulated eMMC writes them, every write with its bytes."""

    def __init__(self):
        self.records = []

    def write(self, dev, off, data, prog="dd", bs=512):
        for at in range(0, len(data), bs):
            chunk = data[at:at + bs]
            self.records.append(dict(n=len(self.records), pid=40, prog=prog, op="write", dev=dev,
                                     off=off + at, len=len(chunk), done=len(chunk), errno=0,
                                     sync=False, data=base64.b64encode(chunk).decode()))

    def flush(self, dev="mmcblk0", how="fsync"):
        self.records.append(dict(n=len(self.records), pid=40, prog="dd", op="flush", dev=dev,
                                 how=how))

    def copy(self, index, seq, tree, steps):
        """A copy written in one transfer or in two, each followed by an fsync."""
        image = fd.copy_image(tree, seq)
        at = FACTORY + index * HALF
        cut = len(image) - 1536
        parts = [(0, image)] if steps == 1 else [(0, image[:cut]), (cut, image[cut:])]
        for offset, part in parts:
            self.write("mmcblk0", at + offset, part)
            self.flush()

    def boot(self, fsync):
        padded = CODE + bytes(-len(CODE) % 4096)
        for n in (0, 1):
            self.write(f"mmcblk0boot{n}", 0, padded, bs=4096)
            if fsync:
                self.flush(f"mmcblk0boot{n}")


def run(journal, copies=None, factory=True, **limits):
    start = {"mmcblk0": emmc(copies), "mmcblk0boot0": b"\xb0" * 16384,
             "mmcblk0boot1": b"\xb0" * 16384}
    return explore(journal.records, start, factory=factory, bootcode=CODE,
                   limits=Limits(**limits))


# ------------------------------------------------------------------ the commit schemes

def one_step_copy(j):
    j.copy(1, 41, MERGED, steps=1)


def two_step_copy(j):
    j.copy(1, 41, MERGED, steps=2)


def copy_written_twice(j):
    """The whole copy written twice before one fsync: each sector may keep neither write."""
    image = fd.copy_image(MERGED, 41)
    j.write("mmcblk0", FACTORY + HALF, image)
    j.write("mmcblk0", FACTORY + HALF, image)
    j.flush()


def trailer_first(j):
    image = fd.copy_image(MERGED, 41)
    cut = len(image) - 1536
    j.write("mmcblk0", FACTORY + HALF + cut, image[cut:])
    j.flush()
    j.write("mmcblk0", FACTORY + HALF, image[:cut])
    j.flush()


def boot_without_flush(j):
    j.boot(fsync=False)
    j.flush("*", "sync")


def boot_with_fsync(j):
    j.boot(fsync=True)


def pingpong(j):
    for index, seq in ((1, 41), (0, 42), (1, 43)):
        j.copy(index, seq, MERGED, steps=2)


SCHEMES = {
    # scheme: (writer, factory install, violation expected, what the next boot finds)
    "copy in one transfer": (one_step_copy, True, True, "copy 1 (seq 41) selected"),
    "copy in two transfers": (two_step_copy, True, False, None),
    "trailer before the archive": (trailer_first, True, True, "copy 1 (seq 41) selected"),
    "copy written twice before its fsync": (copy_written_twice, True, True,
                                            "copy 1 (seq 41) selected"),
    "three flushes alternating": (pingpong, True, False, None),
    "boot partitions without a flush between": (boot_without_flush, False, True,
                                                "no whole boot code"),
    "boot partitions each fsynced": (boot_with_fsync, False, False, None),
}


@pytest.mark.parametrize("scheme", SCHEMES)
def test_the_explorer_judges_each_commit_scheme(scheme):
    writer, factory, broken, finds = SCHEMES[scheme]
    journal = Journal()
    writer(journal)
    result = run(journal, {0: (40, BOARD)}, factory=factory)
    assert result.states > 20
    assert bool(result.violations) == broken, result.violations[:3]
    if broken:
        first = result.violations[0]
        assert finds in first["next_boot"]
        assert first["phase"] and first["epoch"] >= 1 and "sector" in first["state"]
        assert "violation 1:" in report.text(result)
    assert sum(sum(p.verdicts.values()) for p in result.phases) == result.states


def test_a_torn_copy_is_found_by_a_missing_body_sector_and_a_torn_one():
    journal = Journal()
    one_step_copy(journal)
    families = {v["family"] for v in run(journal, {0: (40, BOARD)}).violations}
    assert {"sector missing", "torn sector"} <= families


def test_the_run_is_repeatable_and_bounded():
    journal = Journal()
    journal.boot(fsync=False)
    journal.flush("*", "sync")
    first = run(journal, per_family=8, per_epoch=50)
    again = run(journal, per_family=8, per_epoch=50)
    other = run(journal, per_family=8, per_epoch=50, seed=1)
    assert first.states == again.states
    assert first.violations == again.violations
    assert other.violations != first.violations
    assert run(journal).states > first.states


def test_the_window_of_the_image_write():
    """The image's writes into the factory partition open the window; the first flush's
    fsync closes it. States inside are not judged for the factory data; the bytes count."""
    journal = Journal()
    image_copy = fd.copy_image(BOARD, 1)
    journal.write("mmcblk0", 0, table(), prog="bmaptool", bs=4096)
    journal.write("mmcblk0", FACTORY, image_copy, prog="bmaptool", bs=4096)
    journal.flush()
    opened = len(journal.records)
    two_step_copy(journal)
    journal.copy(0, 42, MERGED, steps=2)
    result = run(journal, {0: (40, BOARD)}, factory=True)

    assert not result.violations, result.violations[:3]
    window = result.window
    copy = len(fd.copy_image(MERGED, 41))
    assert window["closed"] and window["bytes"] == len(image_copy) + copy
    assert window["seconds_model"] == pytest.approx(window["bytes"] / 100e6, abs=1e-4)
    assert window["image_bytes"] == len(image_copy)
    assert window["first_record"] == 5 and window["last_record"] > opened
    names = [p.name for p in result.phases]
    assert names == ["image write", "factory flush 1 (copy 1)", "factory flush 2 (copy 0)"]
    assert result.phases[1].verdicts["window"] > 0 and not result.phases[2].verdicts["window"]


def test_no_flush_after_the_image_leaves_the_window_open_until_the_run_ends():
    """Without a flush the window stays open while the run lasts; once it has ended, /tmp is
    gone with it: a run that ends without a whole copy of the board's data is found."""
    journal = Journal()
    journal.write("mmcblk0", FACTORY, bytes(4096), prog="bmaptool", bs=4096)
    result = run(journal, {0: (40, BOARD)}, factory=True)
    assert result.window and not result.window["closed"]
    assert result.pending_at_end == 4096
    assert result.phases[0].verdicts["window"] > 0
    assert result.violations
    assert {v["family"] for v in result.violations} <= {"end of run", "sector missing",
                                                        "torn sector", "last-issued only"}
    assert any(v["family"] == "end of run" and "no valid copy" in v["next_boot"]
               for v in result.violations)


def test_a_board_without_factory_data_may_keep_none():
    journal = Journal()
    journal.boot(fsync=True)
    assert not run(journal, None, factory=True).violations


def test_a_lost_copy_is_a_violation():
    """Outside the window the board's copy must stay: a write that destroys it is found."""
    journal = Journal()
    journal.write("mmcblk0", FACTORY, bytes(512))
    journal.flush()
    found = run(journal, {0: (40, BOARD)}).violations
    assert found and "no valid copy" in found[0]["next_boot"]


# ------------------------------------------------------------------ the judges' reading

@pytest.mark.parametrize("seq0,seq1,picked", [
    (7, 8, 1), (5, 5, 0), (0xFFFFFFF0, 0, 0), (0xFFFFFFF1, 0, 1), (0xFFFFFFFF, 2, 1),
    (2, 0xFFFFFFFF, 0),
])
def test_selection_wraps_within_15(seq0, seq1, picked):
    assert judges.pick(True, seq0, True, seq1) == picked


def test_only_a_matching_trailer_makes_a_copy_valid():
    from simboard.powercut.storage import Start, Store, View
    image = bytearray(emmc({0: (7, BOARD), 1: (9, BOARD)}))
    tarsize = struct.unpack_from("<I", image, FACTORY + HALF + 504)[0]
    image[FACTORY + HALF + tarsize + 100] ^= 1
    view = View(Start({"mmcblk0": bytes(image)}), {"mmcblk0": Store()})
    assert judges.selected_copy(view)[1:3] == (0, 7)


def test_a_partition_beyond_4_gib_is_read_where_the_table_puts_it(tmp_path):
    """The table's 64-bit offset, not the offset modulo 2**32, where another copy lies."""
    from simboard.powercut.storage import Start, Store, View
    far = 5 << 30
    disk = tmp_path / "emmc.img"
    with open(disk, "wb") as out:
        out.write(table(far))
        for at, seq, tree in ((far, 9, BOARD), (far & 0xFFFFFFFF, 7, MERGED)):
            out.seek(at)
            out.write(fd.copy_image(tree, seq))
        out.truncate(far + 2 * HALF)
    start = Start({"mmcblk0": str(disk)})
    try:
        assert judges.selected_copy(View(start, {"mmcblk0": Store()}))[:3] == ((far, HALF), 0, 9)
    finally:
        start.close()
    copies = fd.read_copies(disk)
    assert fd.newest(copies) == 0 and copies[0].seq == 9
