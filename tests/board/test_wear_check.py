"""The eMMC wear check on the simulated board: a worn-out eMMC is refused before any write."""

import re

import pytest

from simboard import DIRECTORY

from conftest import assert_emmc_untouched, default_board

OLD_BOOT = b"\xb0"
WEAR = r"\[(FAIL|DEBUG)\]\[src/ksv_common/wear\.cpp:get_emmc_life_time\(\):\d+\]"


@pytest.mark.parametrize("estimates", ["0x09 0x0a\n", "0x0b 0x01\n", "0x0a 0x0a\n"])
def test_worn_out_emmc_is_refused_before_anything_is_written(install, make_package, estimates):
    board = default_board(life_time=estimates, boot_pattern=OLD_BOOT)
    package = make_package(bootcode=b"\x42" * 5000)
    result = install(package, board=board)
    assert result.failed
    assert re.search(WEAR + re.escape("\033[1;31mget_emmc_life_time, MMC life time almost done"
                                      "\n\033[m\n"), result.log)
    assert "install.bmap" not in "".join(re.findall(r"Command:.*", result.log))
    assert "bmaptool" not in result.log and "force_ro" not in result.log
    assert_emmc_untouched(result, board)
    assert result.boot0.read_bytes() == OLD_BOOT * board.boot_size
    assert result.boot1.read_bytes() == OLD_BOOT * board.boot_size
    assert (result.sys / "block/mmcblk0boot0/force_ro").read_text() == "1\n"
    assert result.usb_fail_log is not None


@pytest.mark.parametrize("life_time, message", [
    ("0x01 0x01\n", r"SLC: 0x1, MLC: 0x1, MMC_LIFE_TIME_THRESHOLD: 0xa\r\n\n"),
    ("0x09 0x09\n", r"SLC: 0x9, MLC: 0x9, MMC_LIFE_TIME_THRESHOLD: 0xa\r\n\n"),
    ("garbage 0x0b\n", r"SLC: 0x0, MLC: 0x0, MMC_LIFE_TIME_THRESHOLD: 0xa\r\n\n"),
    (None, r"/sys/bus/mmc/devices/mmc0:0001/life_time doesn't exist\.\n\n"),
    ("", r"\033\[1;31mget_emmc_life_time, get contain fail\n\033\[m\n"),
    (DIRECTORY, r"\033\[1;31mget_emmc_life_time, get contain fail\n\033\[m\n"),
], ids=["fresh", "below_threshold", "garbage", "missing", "empty", "unreadable"])
def test_no_wear_reading_lets_the_install_go_on(install, life_time, message):
    result = install(board=default_board(life_time=life_time))
    assert re.search(WEAR + message, result.log), result.log
    assert "life time almost done" not in result.log
    assert result.restarted
