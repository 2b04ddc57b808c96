"""The install sequence on the simulated board: arguments, result, ending."""

import os
import re
from pathlib import Path

import pytest

from simboard import mapped_ranges

from conftest import (FWINST, OLD_EMMC, assert_emmc_untouched, assert_image_written,
                      default_board)

STARS = "*" * 93
USAGE_START = "Usage: ./fwinst <source> <size> <project> <soc type>\r\n\r\n"
SUCCESS = "=== INSTALL SUCCESS ==="
BMAPTOOL = "bmaptool copy {} --bmap /tmp/install.bmap /dev/mmcblk0 --psplash-pipe /tmp/progress"


TEST_BUILD = ("TEST BUILD: simulated TEE client, no secure-boot check against the board: not for a "
              "board\r\n")


def banner_records(text):
    """The opening records: stars, build line, stars, and for a test build its line."""
    return re.match(
        r"(\[INFO\]\[src/main/main\.cpp:main\(\):\d+\]\*{93}\r\n\n)"
        r"(\[INFO\]\[src/main/main\.cpp:main\(\):\d+\]KSV installer, date:"
        r"[A-Z][a-z]{2} [ 0-9]\d \d{4}, time:\d\d:\d\d:\d\d COMMIT:[0-9a-z]{7} \r\n\n)"
        r"(\[INFO\]\[src/main/main\.cpp:main\(\):\d+\]\*{93}\r\n\n)"
        r"(\[INFO\]\[src/main/main\.cpp:main\(\):\d+\]" + re.escape(TEST_BUILD) + r"\n)?", text)


@pytest.mark.board_arch
def test_a_build_with_the_simulated_tee_client_says_it_is_a_test_build(install):
    # However the layer was linked in (own, or a libteec made of it): the configure step found
    # it, and its mark is in the program.
    found = os.environ.get("FWINST_TEST_BUILD")
    if found not in ("ON", "OFF"):
        pytest.fail("FWINST_TEST_BUILD is not set (run through ctest)", pytrace=False)
    simulated = found == "ON"
    assert (b"KSV-SIMULATED-TEE-CLIENT" in Path(FWINST).read_bytes()) == simulated
    result = install()
    assert result.restarted, result.console[-3000:]
    for text in (result.log, result.console):
        banner = banner_records(text)
        assert banner and (banner.group(4) is not None) == simulated, text[:1000]
    assert result.log.count(TEST_BUILD) == (1 if simulated else 0)


def test_no_arguments_prints_usage_and_does_nothing_else(run_board):
    result = run_board([])
    assert result.status == 255
    assert banner_records(result.log)
    assert banner_records(result.console)
    after_banner = result.log[banner_records(result.log).end():]
    assert re.match(r"\[FAIL\]\[src/main/main\.cpp:main\(\):\d+\]\033\[1;31m\r\n" +
                    re.escape(USAGE_START), after_banner)
    assert re.search(r"\r\n\r\n[A-Z][a-z]{2} [ 0-9]\d \d{4} \d\d:\d\d:\d\d rev\.[0-9a-z]{7}"
                     r"\r\n\033\[m\n$", after_banner)
    assert "Command:" not in result.console
    assert list(result.usb.iterdir()) == []
    assert not (result.tmp / "progress").exists()
    assert_emmc_untouched(result)


def test_four_arguments_are_logged_and_the_extra_two_ignored(install, make_package):
    package = make_package()
    result = install(package, extra_args=["8G", "android"])
    assert "[DEBUG][src/main/main.cpp:main():" in result.log
    assert re.search(r"\]argc:5\n", result.log)
    assert re.search(r"\], argv\[3\]=8G\n", result.log)
    assert re.search(r"\], argv\[4\]=android\n", result.log)
    assert "8G" not in "".join(re.findall(r"Command:.*", result.log))
    assert result.restarted
    assert_image_written(result, package)


def test_one_argument_fails_without_writing_the_image(run_board, make_package):
    package = make_package()
    result = run_board([package.image_arg], files=package.files)
    assert result.failed
    assert "ksvimgdesc.tool_path:\n" in result.log
    assert re.search(r"Can't exec command:tar xvf .*install\.bmap", result.log)
    assert "bmaptool copy" not in result.log
    assert SUCCESS not in result.log
    assert_emmc_untouched(result)
    assert result.usb_fail_log is not None and result.usb_log is None
    assert "ret_result = -1, should not happened!" in result.console


@pytest.mark.board_arch
@pytest.mark.parametrize("loop", [False, True], ids=["image_file", "loop_device"])
def test_full_install_writes_the_block_map_and_restarts(install, make_package, loop):
    board = default_board(loop=loop)
    package = make_package()
    result = install(package, board=board)
    assert result.restarted, result.console
    assert_image_written(result, package)
    assert "Command:" + BMAPTOOL.format(package.image_arg) in result.log
    assert SUCCESS in result.log
    assert re.search(r"install time:\d+ seconds\r\n\n", result.log)
    assert "ZDT ksv_installer, date:" in result.log
    # The log is closed before its copy: the stick holds all of it, under its own name.
    assert result.usb_log == result.log
    assert result.usb_fail_log is None
    if loop:
        # A block device keeps what the block map does not name.
        emmc = result.emmc.read_bytes()
        assert len(emmc) == board.emmc_size
        covered = bytearray(len(emmc))
        for start, end in mapped_ranges(package.bmap):
            covered[start:end] = b"\x01" * (end - start)
        assert all(emmc[i] == OLD_EMMC[0] for i in range(0, len(emmc), 512) if not covered[i])


def test_no_block_map_in_the_tool_archive_fails_before_bmaptool(install, make_package):
    result = install(make_package(bmap=False))
    assert result.failed
    assert re.search(r"Can't exec command:tar xvf /pkg/tools\.tar -C /tmp install\.bmap, "
                     r"\(line=\d+\) \(file=src/main/main\.cpp\) \(ret=512\)", result.log)
    assert "bmaptool copy" not in result.log
    assert_emmc_untouched(result)
    assert result.usb_fail_log == result.log


@pytest.mark.board_arch
def test_bmaptool_failing_on_a_corrupt_image_fails_the_install(install, make_package):
    package = make_package()
    with open(package.image, "r+b") as image:
        image.seek(9 * 1024 * 1024 + 4096)
        image.write(b"not the data the block map was made from")
    result = install(package)
    assert result.failed
    assert "Command:" + BMAPTOOL.format(package.image_arg) in result.log
    assert re.search(r"Can't exec command:bmaptool copy .*\(ret=256\)", result.log)
    assert "checksum mismatch" in result.console
    assert SUCCESS not in result.log
    assert result.usb_fail_log == result.log


@pytest.mark.parametrize("good", [True, False], ids=["success", "failure"])
def test_missing_stick_fails_only_the_log_copy(install, make_package, good):
    board = default_board(usb=False)
    result = install(make_package(bmap=good), board=board)
    copy = "cp -f /tmp/install.log /mnt/usb/" if good else \
        "cp -f /tmp/install.log /mnt/usb/install_fail.log"
    assert re.search(r"Can't exec command:" + re.escape(copy), result.console)
    assert result.restarted if good else result.failed
    if good:
        assert SUCCESS in result.log
