"""The eMMC command model inside the simulated board: the write protection
operations reach the board's /dev/mmcblk0 through it (emmc_wp_driver)."""

import os
from pathlib import Path

import pytest

import simboard

from conftest import FWINST_EMULATOR, default_board

pytestmark = pytest.mark.emmc_model

MODEL = os.environ.get("EMMC_MODEL_LIB", "build/simboard/libemmc_model.so")
DRIVER = os.environ.get("EMMC_WP_DRIVER", "build/simboard/emmc_wp_driver")
MODEL_ENV = {"EMMC_MODEL_EXT_CSD": "/tmp/emmc_model/ext_csd",
             "EMMC_MODEL_JOURNAL": "/tmp/emmc_model/journal"}
WP_NODE = "devices/platform/98012000.emmc/protect_region_%s"


def ext_csd(rev=8, erase_group_def=1, wp_grp_size=16, erase_grp_size=1, user_wp=0):
    data = bytearray(512)
    data[192], data[175], data[221], data[224], data[171] = (
        rev, erase_group_def, wp_grp_size, erase_grp_size, user_wp)
    return bytes(data)


def run_driver(tmp_path, args, *, board=None, preload=(MODEL,), card=None, env=None):
    board = board or default_board()
    if card is False:  # the model's directory, without an EXT_CSD
        board.tmp_files["emmc_model/no_ext_csd"] = b""
    else:
        board.tmp_files["emmc_model/ext_csd"] = card or ext_csd()
    return simboard.run(board, tmp_path / "board", args, fwinst=DRIVER, preload=preload,
                        emulator=FWINST_EMULATOR,
                        env={**MODEL_ENV, **(env or {})})


def journal(result):
    path = result.tmp / "emmc_model" / "journal"
    return path.read_text().splitlines() if path.exists() else []


@pytest.mark.parametrize("loop", [False, True], ids=["image_file", "loop_device"])
def test_model_answers_for_the_boards_emmc(tmp_path, loop):
    result = run_driver(tmp_path, ["set", "0", "16384"], board=default_board(loop=loop),
                        card=ext_csd(wp_grp_size=8, user_wp=0x05))
    assert result.status == 0, result.console
    assert "result=0\n" in result.console
    assert [line.split()[0] for line in journal(result)] == [
        "opcode=8", "opcode=6", "opcode=28", "opcode=28", "opcode=6"]
    assert [line.split()[1] for line in journal(result)][2:4] == ["arg=0x00000000",
                                                                  "arg=0x00002000"]
    assert journal(result)[1].endswith("index=171 value=0x00 result=ok")
    assert journal(result)[4].endswith("index=171 value=0x05 result=ok")
    assert (result.tmp / "emmc_model" / "ext_csd").read_bytes() == ext_csd(wp_grp_size=8,
                                                                            user_wp=0x05)


def test_failure_rule_reaches_the_sandbox(tmp_path):
    result = run_driver(tmp_path, ["clear", "0", "16384"], card=ext_csd(wp_grp_size=4),
                        env={"EMMC_MODEL_FAIL": "29:3"})
    assert "result=-1\n" in result.console
    assert "ioctl: Input/output error\n" in result.console
    # The third CMD29 fails; the two groups cleared before it are protected again.
    assert [" ".join(line.split()[:2]) for line in journal(result)] == [
        "opcode=8 arg=0x00000000", "opcode=29 arg=0x00000000", "opcode=29 arg=0x00001000",
        "opcode=29 arg=0x00002000", "opcode=28 arg=0x00000000", "opcode=28 arg=0x00001000",
        "opcode=6 arg=0x03ab0001"]
    assert journal(result)[3].endswith("result=EIO")


def test_without_an_ext_csd_the_fetch_fails(tmp_path):
    result = run_driver(tmp_path, ["set", "0", "16384"], card=False)
    assert "result=-1\n" in result.console
    assert "Could not read EXT_CSD from /dev/mmcblk0\n" in result.console
    assert journal(result) == [
        "opcode=8 arg=0x00000000 write_flag=0 is_acmd=0 flags=0xb5 blksz=512 blocks=1 data=yes "
        "result=EIO"]


def test_status_query_reads_the_boards_attributes(tmp_path):
    board = default_board(sysfs={WP_NODE % "unit": "0x2000\n", WP_NODE % "setting": "0x3\n"})
    result = run_driver(tmp_path, ["status"], board=board)
    assert result.status == 0, result.console
    assert "emmc_unit_file_node: /sys/" + WP_NODE % "unit" + "\n" in result.console
    assert "QUERY_WP\n" in result.console
    assert "result=0 bootcode_wp=1\n" in result.console


def test_driver_refuses_without_the_model(tmp_path):
    result = run_driver(tmp_path, ["set", "0", "16384"], preload=(),
                        board=default_board(storage_model=False))
    assert result.status == 2
    assert "the eMMC model is not preloaded" in result.console
    assert journal(result) == []
