"""The simboard command line: a dry run of a package and its report."""

import subprocess
import sys

import pytest

from conftest import FWINST, FWINST_EMULATOR, REPO

TOOL = REPO / "tools" / "simboard"


def simboard(*args):
    emulator = ["--emulator", " ".join(FWINST_EMULATOR)] if FWINST_EMULATOR else []
    return subprocess.run([sys.executable, str(TOOL), *map(str, args), "--fwinst", FWINST,
                           *emulator],
                          capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize("with_bmap", [True, False], ids=["complete", "no_block_map"])
def test_run_reports_result_writes_and_stick(make_package, with_bmap):
    package = make_package(bmap=with_bmap)
    done = simboard("run", package.image, package.tools, "--no-loop", "--emmc-size", "32M",
                    "--old-emmc", "5a")
    assert done.returncode == (0 if with_bmap else 1), done.stderr
    if with_bmap:
        assert "result:   restarted" in done.stdout
        assert "block map ranges hold the image's bytes" in done.stdout
        assert "stick:    install.log" in done.stdout
        assert "[board] image write 100%" in done.stderr
        assert "Command:bmaptool copy /pkg/install.img" in done.stdout
    else:
        assert "result:   failed (exit status 255)" in done.stdout
        assert "eMMC:     0 B changed in 0 ranges" in done.stdout
        assert "stick:    install_fail.log" in done.stdout
        assert "/mnt/usb/install_fail.log" in done.stdout


def test_demo_installs_its_sample_package():
    done = simboard("demo", "--no-loop", "--quiet")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "result:   restarted" in done.stdout
