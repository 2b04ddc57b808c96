"""SoC family and eMMC geometry on the simulated board."""

import re

import pytest

from simboard import MIB

from conftest import default_board

GIB = 1024 * MIB
NOT_SUPPORTED = "NOT SUPPORT CHIP TYPE, break\r\n"


def debug_record(text):
    return re.compile(r"\[DEBUG\]\[src/main/main\.cpp:main\(\):\d+\]" + re.escape(text) + "\n")


@pytest.mark.parametrize("line, logged", [
    ("KSV Cedar\n", "CHIP: Cedar\n"),
    ("KSV Willow\n", "CHIP: Willow\n"),
    ("KSV Spruce\n", "CHIP: Spruce\n"),
    ("KSV Larch\n", "CHIP: Larch\n"),
    ("KSV Aspen\n", "CHIP: Aspen\n"),
    ("KSV Rowan\n", "CHIP: Rowan\n"),
    ("X Cedarwood\n", "CHIP: Cedar\n"),          # prefix match
    ("X cedar\n", NOT_SUPPORTED),                # case matters
    ("Cedar X\n", NOT_SUPPORTED),                # only the second word
    ("Cedar\n", NOT_SUPPORTED),
    ("KSV Birch\n", NOT_SUPPORTED),              # recognised, not supported
    ("KSV Maple\n", NOT_SUPPORTED),
    ("ABCDEFGHIJKLM Aspen\n", "CHIP: Aspen\n"),  # ends at character 19
    ("ABCDEFGHIJKLMN Aspen\n", NOT_SUPPORTED),   # cut at 19: "Aspe"
    ("", NOT_SUPPORTED),
    ("\x00\x01\xfe garbage\n", NOT_SUPPORTED),
])
def test_family_line_sets_the_chip(run_board, make_package, line, logged):
    package = make_package(bmap=False)  # ends before any write
    result = run_board(package.args, board=default_board(family=line), files=package.files)
    assert debug_record(logged).search(result.log), result.log
    assert "open failed" not in result.log
    # After the family, the run goes on to its next steps.
    assert "Command:tar xvf /pkg/tools.tar -C /tmp install_factory.txt" in result.log


def test_missing_family_file_is_reported_and_the_install_goes_on(install):
    result = install(board=default_board(family=None))
    assert re.search(r"\[FAIL\]\[src/ksv_common/chip\.cpp:get_chip_name\(\):\d+\]"
                     r"\033\[1;31mget_chip_name, open failed, fp\(0\)\n\033\[m\n", result.log)
    assert debug_record(NOT_SUPPORTED).search(result.log)
    assert result.restarted
    assert "=== INSTALL SUCCESS ===" in result.log


def test_unsupported_family_installs_as_rowan(install):
    result = install(board=default_board(family="KSV Birch\n"))
    assert debug_record(NOT_SUPPORTED).search(result.log)
    assert result.restarted


def param_records(result):
    return re.findall(r"\[DEBUG\]\[src/ksv_common/chip\.cpp:ksv_param_init\(\):\d+\](.*?)\n\n",
                      result.log, re.S)


@pytest.mark.parametrize("size, loop", [
    (32 * MIB, False), (32 * MIB, True),
    (5 * GIB + 512, False), (5 * GIB + 512, True),  # past 4 GiB: 64-bit all the way
], ids=["32M_file", "32M_loop", "5G_file", "5G_loop"])
def test_emmc_is_measured_and_logged(run_board, make_package, size, loop):
    package = make_package(bmap=False)
    board = default_board(emmc_size=size, loop=loop, emmc_pattern=None)
    result = run_board(package.args, board=board, files=package.files)
    assert param_records(result) == ["pblock_name = /dev/mmcblk0",
                                     f"pksvimg->flash_size = {size:#x}"]
    assert "more than 2^32 sectors" not in result.log
    assert result.emmc.stat().st_size == size  # measuring writes nothing


def test_emmc_of_2_tib_is_clamped(run_board, make_package):
    package = make_package(bmap=False)
    board = default_board(emmc_size=2048 * GIB, emmc_pattern=None)
    result = run_board(package.args, board=board, files=package.files)
    assert re.search(r"\[FAIL\]\[src/ksv_common/chip\.cpp:ksv_get_size_emmc\(\):\d+\]\033\[1;31m"
                     r"device has more than 2\^32 sectors, can't use all of them\033\[m\n",
                     result.log)
    assert param_records(result)[1] == "pksvimg->flash_size = 0x1fffffffe00"
