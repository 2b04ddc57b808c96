"""Bad input and failing tools around the factory install: a clear message, the install's
result as the sequence decides it, and the newest valid copy on the device never harmed."""

import io
import os
import subprocess
import tarfile
import tempfile
from pathlib import Path

import pytest

import simboard
from factory_scenario import (BOARD_DATA, BOARD_OLDER, NEW_CONTENT, PARTITIONS, as_tree,
                              device_writes, factory_board, factory_package, flushes, load_only,
                              merged, selections, unpacked)
from faults import fault_tools
from simboard import MIB
from simboard import factory as fd

IMAGE_COPY = fd.copy_image(NEW_CONTENT, 1)
NO_FACTORY = (("boot", 2048, 8191), ("data", 8192, 12287), ("rootfs", 12288, 28671))
TINY_FACTORY = (("boot", 2048, 8191), ("factory", 8192, 8207), ("rootfs", 12288, 28671))
OLD_AREA = (8192 * 512, 4096 * 512)


def garbage(size=64 * 1024, seed=5):
    return simboard.random_bytes(size, seed=seed)


def broken_member(content, seq):
    """A valid copy (header and trailer agree) whose second member header has a wrong
    checksum, so that every tar reader stops there."""
    data = bytearray(fd.copy_image(content, seq))
    data[512 + 10] ^= 0x20
    return bytes(data)


def newest_copy(emmc, where=None):
    copies = fd.read_copies(emmc, where=where)
    found = fd.newest(copies)
    assert found != fd.NO_COPY, "no valid copy left"
    return copies[found]


def assert_nothing_written(result):
    assert not device_writes(result.log), device_writes(result.log)
    assert not flushes(result.log)


@pytest.mark.parametrize("board_has_one", [False, True], ids=["nowhere", "only on the board"])
def test_no_factory_partition_in_the_image(board_has_one, tmp_path, make_package, run_board):
    package = factory_package(make_package, None, partitions=NO_FACTORY)
    copies = {1: (41, BOARD_DATA)} if board_has_one else {}
    board = factory_board(tmp_path, copies, partitions=PARTITIONS if board_has_one else NO_FACTORY,
                          loop=True)
    result = run_board(package.args, board=board, files=package.files)

    assert result.failed, result.console[-3000:]
    assert "factory partition not found" in result.log
    assert_nothing_written(result)
    if board_has_one:  # the board's copy, where the old table had it, is as it was
        kept = newest_copy(result.emmc, where=OLD_AREA)
        assert (kept.index, kept.seq) == (1, 41)
        assert fd.contents(kept) == as_tree(BOARD_DATA)


def test_a_partition_too_small_is_refused_before_any_write(tmp_path, make_package, run_board):
    small = fd.copy_image({"a.txt": "x"}, 1)
    assert len(small) == 4096
    package = factory_package(make_package, small, partitions=TINY_FACTORY)
    result = run_board(package.args, board=factory_board(tmp_path, {0: (40, BOARD_DATA)}),
                       files=package.files)

    assert result.failed, result.console[-3000:]
    assert "large then default FACTORY_SIZE(4096)" in result.log
    assert_nothing_written(result)
    emmc = result.emmc.read_bytes()
    assert emmc[8192 * 512:8192 * 512 + 4096] == small  # as the image wrote it


GARBAGE_CASES = {
    "copy 0": ({0: (0, garbage()), 1: (40, BOARD_DATA)}, BOARD_DATA),
    "copy 1": ({0: (40, BOARD_DATA), 1: (0, garbage())}, BOARD_DATA),
    "both copies": ({0: (0, garbage(seed=6)), 1: (0, garbage(seed=7))}, {}),
}


@pytest.mark.parametrize("where", GARBAGE_CASES)
def test_garbage_on_the_board(where, tmp_path, make_package, run_board):
    copies, saved = GARBAGE_CASES[where]
    package = factory_package(make_package, IMAGE_COPY)
    result = run_board(package.args, board=factory_board(tmp_path, copies), files=package.files)

    assert result.restarted, result.console[-3000:]
    copies = fd.read_copies(result.emmc)
    assert [c.valid for c in copies] == [True, True]
    assert fd.newest(copies) == 0
    assert fd.contents(copies[0]) == merged(saved, NEW_CONTENT)


# The board's newest data survives in copy 1, which the image does not touch.
# Bytes made once, so that the copy after the run can be compared with them.
SURVIVOR = {0: (40, BOARD_OLDER), 1: (41, fd.copy_image(BOARD_DATA, 41))}

# The load's read of the board's copy.
LOAD_READ = "if=/dev/mmcblk0 of=/tmp/factory_load.tar *"
# (what fails, image's factory area, board copies, fault_tools() rule or None, message)
REFUSED = {
    "garbage in the image's area":
        (garbage(), SURVIVOR, None, "untar /tmp/install_factory.tar fail"),
    "a member of the image's copy":
        (broken_member(NEW_CONTENT, 1), SURVIVOR, None, "untar /tmp/install_factory.tar fail"),
    "tar -xf of the image's content":
        (IMAGE_COPY, SURVIVOR, dict(tool="tar", match="-xf /tmp/install_factory.tar*"),
         "untar /tmp/install_factory.tar fail"),
    "busybox tar cf of the first flush":
        (IMAGE_COPY, SURVIVOR, dict(tool="busybox", match="tar cf*"), "ksv_command fail"),
}


@pytest.mark.parametrize("what", REFUSED)
def test_a_failure_before_the_first_write_leaves_the_area_alone(what, tmp_path, make_package,
                                                                run_board):
    area, copies, rule, message = REFUSED[what]
    package = factory_package(make_package, area)
    files, env = dict(package.files), {}
    if rule:
        fault_files, env = fault_tools(tmp_path / "faults", **rule)
        files.update(fault_files)
    board = factory_board(tmp_path, copies, loop=True)
    before = copies[1][1]
    result = run_board(package.args, board=board, files=files, env=env)

    assert result.failed, result.console[-3000:]
    assert message in result.log
    assert_nothing_written(result)
    kept = newest_copy(result.emmc)
    assert (kept.index, kept.seq) == (1, 41)
    assert kept.data[:len(before)] == before


BOOT_CODE = simboard.random_bytes(6000, seed=21)
UNPACKABLE = "the board's factory copy 1 (seq_num 41) could not be unpacked: nothing is written"
# (board copies, fault_tools() rule or None): the board's newest copy is valid by the
# selection rule, but the load cannot read or unpack it. Bytes made once, so that the eMMC
# after the run can be compared with the one the board started with.
OLDER_COPY = fd.copy_image(BOARD_OLDER, 40)
SAVED = {0: (40, OLDER_COPY), 1: SURVIVOR[1]}
BOARD_COPY_LOST = {
    "a member of the board's copy": ({0: (40, OLDER_COPY), 1: (41, broken_member(BOARD_DATA, 41))},
                                     None),
    "busybox tar x of the load": (SAVED, dict(tool="busybox", match="tar x*")),
    "dd of the load, cut between two members": (SAVED, dict(tool="dd", match=LOAD_READ, cut=512)),
    "dd of the load, cut inside a member": (SAVED, dict(tool="dd", match=LOAD_READ, cut=1500)),
}


@pytest.mark.parametrize("what", BOARD_COPY_LOST)
def test_a_board_copy_that_cannot_be_unpacked_refuses_the_install(what, tmp_path, make_package,
                                                                  run_board):
    copies, rule = BOARD_COPY_LOST[what]
    package = factory_package(make_package, IMAGE_COPY, bootcode=BOOT_CODE)
    files, env = dict(package.files), {}
    if rule:
        fault_files, env = fault_tools(tmp_path / "faults", **rule)
        files.update(fault_files)
    board = factory_board(tmp_path, copies, loop=True, boot_pattern=b"\xb0")
    before = simboard.lay_out(board, tmp_path / "before")
    result = run_board(package.args, board=board, files=files, env=env)

    # Refused before the image: image, boot partitions and factory partition as they were.
    assert result.failed, result.console[-3000:]
    assert UNPACKABLE in result.log
    assert "Command:bmaptool" not in result.log
    assert "Command:tar xvf /pkg/tools.tar -C /tmp install.bmap" not in result.log
    assert_nothing_written(result)
    assert simboard.sparse.same_bytes(result.emmc, before / "emmc.img")
    assert result.boot0.read_bytes() == result.boot1.read_bytes() == b"\xb0" * board.boot_size
    assert result.usb_fail_log and UNPACKABLE in result.usb_fail_log


NO_DIRECTORY = ("the factory directory /tmp/factory cannot be made, the board's factory data "
                "cannot be saved: nothing is written, the board is left as it is")


def test_a_factory_directory_that_cannot_be_made_refuses_the_install(tmp_path, make_package,
                                                                     run_board):
    """/tmp/factory taken by a file: the load cannot save the board's copies, so the image,
    which brings its own copy over them, is not written."""
    package = factory_package(make_package, IMAGE_COPY, bootcode=BOOT_CODE)
    board = factory_board(tmp_path, SAVED, loop=True, boot_pattern=b"\xb0",
                          tmp_files={"factory": b"not a directory\n"})
    before = simboard.lay_out(board, tmp_path / "before")
    result = run_board(package.args, board=board, files=package.files)

    assert result.failed, result.console[-3000:]
    assert "Can't exec command:mkdir -p /tmp/factory" in result.log
    assert f"\033[1;31m{NO_DIRECTORY}\r\n\033[m" in result.log
    assert "Command:bmaptool" not in result.log
    assert "Command:tar xvf /pkg/tools.tar -C /tmp install.bmap" not in result.log
    assert_nothing_written(result)
    assert simboard.sparse.same_bytes(result.emmc, before / "emmc.img")
    assert result.boot0.read_bytes() == result.boot1.read_bytes() == b"\xb0" * board.boot_size


def test_image_content_that_cannot_be_read_from_the_device_is_skipped(tmp_path, make_package,
                                                                     run_board):
    package = factory_package(make_package, IMAGE_COPY)
    fault_files, env = fault_tools(tmp_path / "faults", "dd",
                                                   match="*of=/tmp/install_factory.tar*")
    result = run_board(package.args, board=factory_board(tmp_path, {0: (40, BOARD_DATA)}),
                       files={**package.files, **fault_files}, env=env)

    # The board's own data goes back, without edid_checksum.bin and recovery.
    assert result.restarted, result.console[-3000:]
    assert "Can't extract /tmp/install_factory.tar" in result.log
    assert "install factory command0 fail!" in result.log
    copies = fd.read_copies(result.emmc)
    assert fd.newest(copies) == 0
    assert fd.contents(copies[0]) == fd.contents(copies[1]) == merged(BOARD_DATA, {})


def test_a_later_archive_failure_keeps_the_copies_written_before(tmp_path, make_package,
                                                                  run_board):
    package = factory_package(make_package, IMAGE_COPY)
    fault_files, env = fault_tools(tmp_path / "faults", "busybox",
                                                   match="tar cf*", nth=3)
    result = run_board(package.args, board=factory_board(tmp_path, {0: (40, BOARD_DATA)}),
                       files={**package.files, **fault_files}, env=env)

    assert result.failed, result.console[-3000:]
    assert flushes(result.log) == [(1, 2), (0, 3)]
    assert len(device_writes(result.log)) == 4  # two transfers a flush
    kept = newest_copy(result.emmc)
    assert (kept.index, kept.seq) == (0, 3)
    assert fd.contents(kept) == merged(BOARD_DATA, NEW_CONTENT)


def test_bmaptool_failing_still_runs_the_factory_steps(tmp_path, make_package, run_board):
    package = factory_package(make_package, IMAGE_COPY)
    fault_files, env = fault_tools(tmp_path / "faults", "bmaptool")
    result = run_board(package.args, board=factory_board(tmp_path, {0: (40, BOARD_DATA)}),
                       files={**package.files, **fault_files}, env=env)

    # Nothing of the image reached the device: copy 0 is still the board's, no new content.
    assert result.failed, result.console[-3000:]
    assert "the image brings no factory content" in result.log
    assert flushes(result.log) == [(1, 41), (0, 42), (1, 43), (0, 44)]
    copies = fd.read_copies(result.emmc)
    assert fd.newest(copies) == 0
    assert fd.contents(copies[0]) == merged(BOARD_DATA, None)


def test_an_image_without_factory_content_does_not_bring_back_older_data(tmp_path,
                                                                        make_package,
                                                                        run_board):
    # The board's copy 1 is newer than its copy 0; the image leaves the area alone.
    package = factory_package(make_package, None)
    board = factory_board(tmp_path, {0: (40, BOARD_OLDER), 1: (41, BOARD_DATA)}, loop=True)
    result = run_board(package.args, board=board, files=package.files)

    assert result.restarted, result.console[-3000:]
    assert "the image brings no factory content" in result.log
    assert flushes(result.log) == [(0, 42), (1, 43), (0, 44)]
    copies = fd.read_copies(result.emmc)
    assert fd.newest(copies) == 0
    assert fd.contents(copies[0]) == fd.contents(copies[1]) == merged(BOARD_DATA, None)


def test_an_image_that_leaves_an_invalid_copy_0_brings_no_content(tmp_path, make_package,
                                                                  run_board):
    # Copy 0 held no valid copy on the board, and the image does not write the area.
    package = factory_package(make_package, None)
    board = factory_board(tmp_path, {0: (0, garbage()), 1: (41, BOARD_DATA)}, loop=True)
    result = run_board(package.args, board=board, files=package.files)

    assert result.restarted, result.console[-3000:]
    assert "the image brings no factory content" in result.log
    copies = fd.read_copies(result.emmc)
    assert fd.newest(copies) == 0
    assert fd.contents(copies[0]) == fd.contents(copies[1]) == merged(BOARD_DATA, None)


FIXED_TIME = 1_600_000_000


def fixed_time_copy(content, seq):
    """A copy as a reproducible image build makes it: every time fixed, so that its first
    header (the directory tmp/factory) is the same whatever the files hold."""
    with tempfile.TemporaryDirectory() as stage:
        fd._stage(content, stage)
        for path in sorted(Path(stage).rglob("*"), reverse=True):
            os.utime(path, (FIXED_TIME, FIXED_TIME), follow_symlinks=False)
        archive = subprocess.run(["busybox", "tar", "cf", "-", "tmp/factory"], cwd=stage,
                                 check=True, capture_output=True).stdout
    header = fd.stamp(archive[:512], seq, len(archive))
    return header + archive[512:] + header + bytes(1024)


def test_new_content_under_the_same_first_header_is_taken(tmp_path, make_package, run_board):
    board_copy = fixed_time_copy({"mac.txt": "00:11:22:33:44:55\n", "pq.bin": "board pq 1"}, 7)
    image_copy = fixed_time_copy({"mac.txt": "00:11:22:33:44:55\n", "pq.bin": "image pq 2"}, 7)
    assert board_copy[:512] == image_copy[:512] and board_copy != image_copy
    package = factory_package(make_package, image_copy)
    board = factory_board(tmp_path, {0: (7, board_copy)}, loop=True)
    result = run_board(package.args, board=board, files=package.files)

    assert result.restarted, result.console[-3000:]
    assert "the image brings no factory content" not in result.log
    copies = fd.read_copies(result.emmc)
    assert fd.newest(copies) == 0
    assert fd.contents(copies[0]) == fd.contents(copies[1]) == {
        "mac.txt": b"00:11:22:33:44:55\n", "pq.bin": b"image pq 2"}


def copy_with_members(members, seq):
    """A valid copy made by Python's tarfile: {name: bytes, or None for a directory}."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name, content in members.items():
            info = tarfile.TarInfo(name)
            if content is None:
                info.type = tarfile.DIRTYPE
                archive.addfile(info)
            else:
                info.size = len(content)
                archive.addfile(info, io.BytesIO(content))
    data = buffer.getvalue()
    header = fd.stamp(data[:512], seq, len(data))
    return header + data[512:] + header + bytes(1024)


def test_the_load_unpacks_nothing_outside_the_factory_directory(tmp_path, run_board):
    copy = copy_with_members({"tmp/factory/": None, "tmp/factory/mac.txt": b"mac",
                              "tmp/outside.txt": b"not factory data",
                              "tmp/factory/../../tmp/dotdot.txt": b"not factory data"}, 5)
    result = load_only(run_board, factory_board(tmp_path, {0: (5, copy)}), tmp_path)
    assert selections(result.log)[0] == (1, 0, 5)
    assert unpacked(result) == {"mac.txt": b"mac"}
    assert not (result.tmp / "outside.txt").exists()
    assert not (result.tmp / "dotdot.txt").exists()
