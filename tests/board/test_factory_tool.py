"""simboard's factory data option: the board's factory data as a directory, written into
the eMMC's "factory" partition before the run, and the copies in the report."""

import subprocess
import sys

from conftest import FWINST, FWINST_EMULATOR, REPO
from factory_scenario import BOARD_DATA, NEW_CONTENT, factory_package, merged
from simboard import factory as fd

TOOL = REPO / "tools" / "simboard"


def simboard(*args):
    emulator = ["--emulator", " ".join(FWINST_EMULATOR)] if FWINST_EMULATOR else []
    return subprocess.run([sys.executable, str(TOOL), *map(str, args), "--fwinst", FWINST,
                           *emulator], capture_output=True, text=True, timeout=600)


def test_run_with_the_boards_factory_data(tmp_path, make_package):
    data = tmp_path / "factory_data"
    fd._stage(BOARD_DATA, tmp_path / "stage")
    (tmp_path / "stage" / "tmp" / "factory").rename(data)
    package = factory_package(make_package, fd.copy_image(NEW_CONTENT, 1))
    work = tmp_path / "work"
    done = simboard("run", package.image, package.tools, "--loop", "--emmc-size", "32M",
                    "--factory-data", data, "--factory-seq", "7", "--factory-copy", "1",
                    "--work", work, "--quiet", "--show-log")
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr
    # On a loop device the board's copy 1 (7) survives the image and outranks the image's
    # copy 0 (1): copy 0, 1, 0 with 8, 9, 10.
    assert "pp_ok = 2 current_pp = 1 seq_num = 7" in done.stdout
    assert "factory:  copy 0: seq 10, archive" in done.stdout
    assert "(newest)" in done.stdout.split("factory:  copy 0:")[1].splitlines()[0]
    assert "factory:  copy 1: seq 9, archive" in done.stdout
    assert "files: .serial, calibration, calibration/gamma.bin" in done.stdout
    copies = fd.read_copies(work / "board" / "emmc.img")
    assert fd.contents(copies[0]) == merged(BOARD_DATA, NEW_CONTENT)


def test_factory_data_needs_a_factory_partition(tmp_path, make_package):
    (tmp_path / "data").mkdir()
    package = make_package(partitions=(("boot", 2048, 8191), ("rootfs", 8192, 28671)))
    done = simboard("run", package.image, package.tools, "--no-loop", "--emmc-size", "32M",
                    "--factory-data", tmp_path / "data")
    assert done.returncode == 2
    assert 'no "factory" partition for --factory-data' in done.stderr
