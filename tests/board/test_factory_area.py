"""Factory partitions the store cannot address: refused with a clear message before
anything is read or written, and the install fails. A board whose own partition is refused
keeps its copies: the image, which brings its own factory content there, is not written."""

import re

import pytest

import simboard
from factory_scenario import (BOARD_DATA, NEW_CONTENT, as_tree, device_writes, factory_package,
                              flushes, primary_gpt)
from simboard import MIB, Board
from simboard import factory as fd

GIB = 1024 * MIB
SECTORS_4G = 4 * GIB // 512

# (partition table, message)
LAYOUTS = {
    "wholly above 4 GiB":
        ((("boot", 2048, 8191), ("factory", SECTORS_4G, SECTORS_4G + 4095),
          ("rootfs", 12288, 28671)), "does not lie below 4 GiB, refused"),
    "across 4 GiB":
        ((("boot", 2048, 8191), ("factory", SECTORS_4G - 2048, SECTORS_4G + 2047),
          ("rootfs", 12288, 28671)), "does not lie below 4 GiB, refused"),
    "half not whole blocks":
        ((("boot", 2048, 8191), ("factory", 8192, 12288), ("rootfs", 16384, 28671)),
         "is not a multiple of the block size 512, refused"),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_an_area_the_store_cannot_address_is_refused(layout, tmp_path, make_package,
                                                      run_board):
    partitions, message = LAYOUTS[layout]
    size = 5 * GIB
    factory_at = dict((name, first) for name, first, _ in partitions)["factory"] * 512
    package = make_package(size, partitions=partitions, factory=True,
                           data={MIB: simboard.random_bytes(65536, seed=1),
                                 factory_at: fd.copy_image(NEW_CONTENT, 1)})
    board = Board(family="KSV Rowan\n", emmc_size=size, loop=True,
                  emmc_data={0: primary_gpt(package.image)}, factory={0: (40, BOARD_DATA)})
    result = run_board(package.args, board=board, files=package.files)

    assert result.failed, result.console[-3000:]
    # The board's copy where the table places it, and the table itself, are as they were.
    copies = fd.read_copies(result.emmc)
    assert copies[0].valid and copies[0].seq == 40
    assert fd.contents(copies[0]) == as_tree(BOARD_DATA)
    assert primary_gpt(result.emmc) == primary_gpt(package.image)
    # By factory_init, before anything is written; the install ends there.
    refusal = r"\[FAIL\]\[src/ksv_factory/area\.cpp:factory_init\(\):\d+\]\033\[1;31m.*"
    assert len(re.findall(refusal + re.escape(message), result.log)) == 1
    assert "factory_load fail" in result.log
    assert ("\033[1;31mthe board's factory partition is refused: nothing is written, the board "
            "is left as it is\r\n\033[m") in result.log
    assert "install.bmap" not in result.log and "Command:bmaptool" not in result.log
    assert not flushes(result.log) and not device_writes(result.log)
    assert "dd if=/dev/mmcblk0" not in result.log
