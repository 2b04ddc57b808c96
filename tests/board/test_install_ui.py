"""The install UI on the simulated board: display detection, the UI archive, the UI's start,
the countdown it brings, and the progress pipe end to end."""

import re
import subprocess
import sys

import pytest

import simboard
from recording import pipe_lines, read_record, ui_archive, ui_archives, ui_listening_before

from conftest import FWINST, FWINST_EMULATOR, REPO, default_board

REFERENCE_UI = REPO / "tools" / "install_ui" / "install_ui.py"

UI = "/tmp/installUI/install_UI.exe"
LAUNCHER = r"\[(LOG|DEBUG)\]\[src/ksv_customer/customer\.cpp:ksv_customer_init\(\):\d+\]"
# The board stays up after a failed run until the UI has ended, as a real board does.
LINGER = 3.0
COUNTDOWN = [f"reboot after {n} seconds...\r" for n in (5, 4, 3, 2, 1)]


def ui_board(**fields):
    return default_board(linger=LINGER, **fields)


def countdown(result):
    return re.findall(r"\[LOG\]\[src/main/main\.cpp:main\(\):\d+\](reboot after \d+ seconds\.\.\.\r)\n",
                      result.console)


def rebooting(result):
    return re.search(r"\[INFO\]\[src/main/main\.cpp:main\(\):\d+\]rebooting\.\.\. \r\n\n",
                     result.console)


@pytest.mark.parametrize("display, archive", [
    ("fb", "customer.tar"), ("graphics", "customer.tar"), ("drm", "customer_drm.tar")])
def test_ui_by_display_kind_then_a_countdown(install, make_package, display, archive):
    package = make_package(**ui_archives())
    result = install(package, board=ui_board(display=display))
    assert result.restarted, result.console

    extraction = f"Command:tar xvf /pkg/tools.tar -C /tmp {archive}\r\n"
    assert re.search(r"\[INFO\]\[src/ksv_common/command\.cpp:ksv_command\(\):\d+\]" +
                     re.escape(extraction), result.log)
    assert ("/dev/fb0 found\n" in result.log) == (display == "fb")
    assert ("Command:ln -s /dev/graphics/fb0 /dev/fb0\r\n" in result.log) == (display == "graphics")
    # The DRM line goes to the console alone.
    assert ("\n/dev/dri/card0 found\n" in result.console) == (display == "drm")
    assert "/dev/dri/card0 found" not in result.log
    assert re.search(LAUNCHER + re.escape("[Start customer]\r\n\r\n\n"), result.log)
    assert f"Command:mkdir -p /tmp/installUI;tar xvf /tmp/{archive} -C /tmp/installUI\r\n" \
        in result.log
    assert f"Command:chmod 755 {UI}\r\n" in result.log
    assert re.search(LAUNCHER + re.escape(f"cmd:{UI} /tmp/progress\r\n\n"), result.log)
    assert (result.tmp / "installUI/install_UI.exe").stat().st_mode & 0o7777 == 0o755

    entries = read_record(result)
    assert entries[0] == dict(argv=["/tmp/progress"], archive=archive, mode="0o755",
                              stdin="pipe", stdin_open=True)
    assert "stdin_data" not in str(entries)  # the installer never writes to it
    assert countdown(result) == COUNTDOWN
    assert rebooting(result)


def test_no_display_no_ui_and_no_countdown(install, make_package):
    result = install(make_package(**ui_archives()), board=ui_board(display=None))
    assert result.restarted
    assert re.search(LAUNCHER + re.escape("no fb0 found, stop IPC with ap\n\n"), result.log)
    launcher_commands = [c for c in re.findall(r"Command:(.*)\r", result.log)
                         if "customer" in c or "installUI" in c or c.startswith("ln ")]
    assert launcher_commands == []
    assert not (result.tmp / "installUI").exists()
    assert read_record(result) == []
    assert countdown(result) == [] and not rebooting(result)
    assert "=== INSTALL SUCCESS ===" in result.log


@pytest.mark.parametrize("display, members", [
    ("fb", dict(customer_drm=ui_archive("customer_drm.tar"))),
    ("drm", dict(customer=ui_archive("customer.tar"))),
], ids=["fb_without_customer_tar", "drm_without_customer_drm_tar"])
def test_tool_archive_without_the_ui_archive(install, make_package, display, members):
    result = install(make_package(**members), board=ui_board(display=display))
    assert result.restarted
    assert re.search(LAUNCHER + re.escape("Can't extract customer!\r\n\n"), result.log)
    assert read_record(result) == []
    assert not (result.tmp / "installUI").exists()
    assert countdown(result) == [] and not rebooting(result)


def test_ui_archive_without_the_program_still_counts_down(install, make_package):
    package = make_package(customer=ui_archive("customer.tar", program=False))
    result = install(package, board=ui_board(display="fb"))
    assert result.restarted
    assert f"cmd:{UI} /tmp/progress\r\n" in result.log
    assert countdown(result) == COUNTDOWN


def ui_package(make_package, where, tool, **members):
    """A package with both UI archives whose `tool` call waits for the recording UI."""
    package = make_package(**members, **ui_archives())
    files, env = ui_listening_before(where, tool)
    package.extra_files.update(files)
    return package, env


def test_progress_reaches_the_ui_and_nothing_else_on_success(install, make_package, tmp_path):
    package, env = ui_package(make_package, tmp_path / "wait", "bmaptool", bootcode=b"\x11" * 4096)
    result = install(package, board=ui_board(display="fb"), env=env)
    assert result.restarted
    lines = pipe_lines(read_record(result))
    assert lines, "the UI received nothing"
    assert all(re.fullmatch(r"PROGRESS \d+", line) for line in lines), lines
    percents = [int(line.split()[1]) for line in lines]
    assert percents == sorted(percents) and percents[-1] == 100


def test_progress_then_burn_fail_after_a_failed_boot_partition(install, make_package, tmp_path):
    package, env = ui_package(make_package, tmp_path / "wait", "bmaptool", bootcode=b"\x11" * 4096)
    board = ui_board(display="fb", boot_partitions=False)
    result = install(package, board=board, env=env)
    assert result.failed
    lines = pipe_lines(read_record(result))
    assert "PROGRESS 100" in lines
    assert lines[-1] == "BURN_FAIL"
    assert lines.index("PROGRESS 100") < len(lines) - 1
    # Its standard input stayed open until the installer ended.
    entries = read_record(result)
    assert entries[-1] == dict(stdin_closed=True)
    assert entries[-2] == dict(line="BURN_FAIL")


def test_worn_out_emmc_sends_only_burn_fail(install, make_package, tmp_path):
    # The log copy is the first tool after the refusal.
    package, env = ui_package(make_package, tmp_path / "wait", "cp")
    board = ui_board(display="drm", life_time="0x0b 0x0b\n")
    result = install(package, board=board, env=env)
    assert result.failed
    assert pipe_lines(read_record(result)) == ["BURN_FAIL"]


@pytest.mark.parametrize("worn", [False, True], ids=["success", "failure"])
def test_reference_ui_draws_progress_and_the_failure(install, make_package, worn):
    package = make_package(customer=simboard.tar_bytes({"install_UI.exe": REFERENCE_UI}))
    board = ui_board(display="fb", life_time="0x0b 0x01\n" if worn else "0x01 0x01\n")
    result = install(package, board=board)
    drawn = re.findall(r"\[install UI\]\033\[m (.*)\r\n", result.console)
    assert drawn[0] == "installing - [" + "." * 40 + "]   0%"
    if worn:
        assert result.failed
        assert "INSTALL FAILED" in drawn[-1]
        assert not any("writing the image" in line for line in drawn)
    else:
        assert result.restarted
        assert "writing the image [" + "#" * 40 + "] 100%" in drawn
        assert not any("FAILED" in line for line in drawn)


def test_demo_runs_the_reference_ui():
    done = subprocess.run([sys.executable, str(REPO / "tools" / "simboard"), "demo", "--no-loop",
                           "--fwinst", FWINST,
                           *(["--emulator", " ".join(FWINST_EMULATOR)] if FWINST_EMULATOR else [])],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "writing the image [" + "#" * 40 + "] 100%" in done.stdout
    assert "reboot after 1 seconds..." in done.stdout
