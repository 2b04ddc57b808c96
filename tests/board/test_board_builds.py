"""What a board build must compute as the host does: the eMMC size of a block device
(BLKGETSIZE64 with the request number of the target's word size, 64-bit byte counts,
the clamp at 2^32 sectors)."""

import re

import pytest

from conftest import default_board

GIB = 1 << 30
TIB = 1 << 40
TOO_MANY_SECTORS = "device has more than 2^32 sectors, can't use all of them"


@pytest.mark.board_arch
@pytest.mark.parametrize("size, flash_size, clamped", [
    (32 << 20, 0x2000000, False),
    (4 * GIB + 512, 0x100000200, False),
    (2 * TIB + 512, 0x1FFFFFFFE00, True),
], ids=["32MiB", "past_4GiB", "past_2TiB"])
def test_emmc_size_of_a_block_device(run_board, size, flash_size, clamped):
    # Sparse and never written: the package is missing, so the run ends before bmaptool.
    board = default_board(loop=True, emmc_size=size, emmc_pattern=None)
    result = run_board(["/pkg/missing.img", "/pkg/missing.tar"], board=board)
    assert result.failed, result.console
    assert re.search(r"\]pksvimg->flash_size = 0x%x\n" % flash_size, result.log), result.log
    assert (TOO_MANY_SECTORS in result.log) == clamped
    assert "bmaptool copy" not in result.log
    assert result.emmc.stat().st_blocks == 0
