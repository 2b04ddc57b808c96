"""The simboard command line: a dry run of a package and its report."""

import subprocess
import sys

import pytest

from conftest import FWINST, FWINST_EMULATOR, REPO
from simboard import Hole

TOOL = REPO / "tools" / "simboard"


def simboard(*args):
    emulator = ["--emulator", " ".join(FWINST_EMULATOR)] if FWINST_EMULATOR else []
    return subprocess.run([sys.executable, str(TOOL), *map(str, args), "--fwinst", FWINST,
                           *emulator],
                          capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize("with_bmap", [True, False], ids=["complete", "no_block_map"])
def test_run_reports_result_writes_and_stick(make_package, with_bmap):
    package = make_package(bmap=with_bmap)
    show = ["--show-log"] if with_bmap else []
    done = simboard("run", package.image, package.tools, "--no-loop", "--emmc-size", "32M",
                    "--old-emmc", "5a", *show)
    assert done.returncode == (0 if with_bmap else 1), done.stderr
    report = done.stdout[done.stdout.rindex("-" * 72):]
    if with_bmap:
        assert "result:   restarted" in report
        assert "block map ranges hold the image's bytes" in report
        assert "stick:    install.log" in report
        assert "refused:  no write" in report
        assert "[board] image write 100%" in done.stderr
        # The log copied to the stick when asked for, before the report.
        assert "Command:bmaptool copy /pkg/install.img" in done.stdout
        assert "Command:bmaptool copy" not in report
    else:
        assert "result:   failed (exit status 255)" in report
        assert "eMMC:     0 B changed in 0 ranges" in report
        assert "stick:    install_fail.log" in report
        assert "log:      /mnt/usb/install_fail.log (" in report
        assert "[INFO]" not in report  # the log itself only with --show-log


def test_run_names_each_refused_write(make_package, tmp_path):
    package = make_package(bootcode=bytes(200 * 1024))
    done = simboard("run", package.image, package.tools, "--no-loop", "--emmc-size", "32M",
                    "--boot-size", "128K", "--protect", "3:permanent", "--journal",
                    "--work", tmp_path / "kept", "--quiet")
    assert done.returncode == 1, done.stderr
    report = done.stdout[done.stdout.rindex("-" * 72):]
    assert "refused:  1 writes" in report
    assert ("mmcblk0boot0 at 0x20000, 4096 bytes (0 taken): No space left on device, "
            "past the end of the device (131072 bytes) [dd]") in report
    assert "wp:       group 3 permanent" in report
    assert "journal:  " in report and (tmp_path / "kept/board/storage-journal.jsonl").is_file()
    assert report.rstrip("\n").splitlines()[-1].startswith("files:")


@pytest.mark.parametrize("command", ["run", "powercut"])
def test_a_sparse_member_of_2_62_bytes_is_read_no_further_than_needed(make_package, command):
    package = make_package(bootcode=Hole(2**62))
    done = simboard(command, package.image, package.tools, "--no-loop", "--emmc-size", "32M",
                    *(["--quiet"] if command == "run" else []))
    assert done.returncode == (1 if command == "run" else 0), done.stderr
    if command == "run":
        assert ("boot0:    0 bytes changed, does not start with boot_emmc.bind.bin "
                "(4611686018427387904 bytes)") in done.stdout
    else:
        assert "run:      failed" in done.stdout and " 0 violations" in done.stdout


def test_demo_installs_its_sample_package():
    done = simboard("demo", "--no-loop", "--quiet")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "result:   restarted" in done.stdout
