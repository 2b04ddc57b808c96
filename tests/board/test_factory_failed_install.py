"""A factory install that fails after the image is written: the board's own data goes back
into the factory partition whenever the merge cannot be stored, so that the next install finds
it as the newest valid copy, exactly as the board had it."""

import pytest

import simboard
from factory_scenario import (BOARD_DATA, BOARD_OLDER, NEW_CONTENT, PARTITIONS, as_tree,
                              device_writes, factory_board, factory_package, flushes, next_load,
                              plain_archive)
from simboard import factory as fd

# A factory partition of 256 KiB: the board's data and the image's content each fit in a half;
# merged they do not.
SMALL_FACTORY = (("boot", 2048, 8191), ("factory", 8192, 8703), ("rootfs", 12288, 28671))
BIG_BOARD = {**BOARD_DATA, "calibration/big.bin": simboard.random_bytes(70 * 1024, seed=31)}
BIG_NEW = {"pq": None, "pq/big.bin": simboard.random_bytes(60 * 1024, seed=32)}


def broken_member(content, seq):
    """A valid copy (header and trailer agree) that tar cannot read past its first member."""
    data = bytearray(fd.copy_image(content, seq))
    data[512 + 10] ^= 0x20
    return bytes(data)


def garbage():
    return simboard.random_bytes(64 * 1024, seed=33)


# The ways the merge cannot be stored, from each state the install's selection can find after
# the image: (board copies, image's factory area, whose data the board keeps, the flushes that
# put it back; None: the board's own copy is still the newest and nothing is written).
FAILING = {
    "not a tar archive, no valid copy":
        ({0: (40, BOARD_DATA)}, lambda tmp: garbage(), BOARD_DATA, [(0, 41), (1, 42), (0, 43)]),
    "not a tar archive, copy 0 newest":
        ({0: (40, BOARD_DATA)}, lambda tmp: broken_member(NEW_CONTENT, 1), BOARD_DATA,
         [(1, 2), (0, 3), (1, 4), (0, 5)]),
    "not a tar archive, copy 1 newest":
        ({0: (40, BOARD_OLDER), 1: (41, BOARD_DATA)}, lambda tmp: garbage(), BOARD_DATA, None),
    # The image's copy outranks the board's copy 1, which stays whole until copy 0 is written.
    "not a tar archive, the image's copy 0 outranks the board's copy 1":
        ({0: (40, BOARD_OLDER), 1: (41, BOARD_DATA)},
         lambda tmp: broken_member(NEW_CONTENT, 100), BOARD_DATA, [(0, 101), (1, 102), (0, 103)]),
    "not a tar archive, a board without data":
        ({}, lambda tmp: garbage(), None, None),
    # The failed flush has raised seq_num already.
    "too large, no valid copy":
        ({0: (40, BIG_BOARD)}, lambda tmp: plain_archive(BIG_NEW, tmp), BIG_BOARD,
         [(0, 42), (1, 43), (0, 44)]),
    "too large, copy 0 newest":
        ({0: (40, BIG_BOARD)}, lambda tmp: fd.copy_image(BIG_NEW, 1), BIG_BOARD,
         [(1, 2), (0, 3), (1, 4), (0, 5)]),
    "too large, copy 1 newest":
        ({0: (40, BOARD_OLDER), 1: (41, BIG_BOARD)}, lambda tmp: fd.copy_image(BIG_NEW, 1),
         BIG_BOARD, None),
    # The image's copy outranks the board's copy 1, which stays whole until copy 0 is written.
    "too large, the image's copy 0 outranks the board's copy 1":
        ({0: (40, BOARD_OLDER), 1: (41, BIG_BOARD)}, lambda tmp: fd.copy_image(BIG_NEW, 100),
         BIG_BOARD, [(0, 101), (1, 102), (0, 103)]),
}
# The way: the partition table of board and image, and what the log says of the failure.
WAYS = {"not a tar archive": (PARTITIONS, "untar /tmp/install_factory.tar fail"),
        "too large": (SMALL_FACTORY, "large then default FACTORY_SIZE(131072)")}


def way(case):
    return WAYS[case.split(",")[0]]


WRITTEN_BACK = "the merged factory data could not be stored: the board's own data is written back"


@pytest.mark.parametrize("case", FAILING)
def test_the_board_keeps_its_own_data_when_the_merge_cannot_be_stored(
        case, tmp_path, make_package, run_board):
    copies, area, kept, writes = FAILING[case]
    partitions, message = way(case)
    package = factory_package(make_package, area(tmp_path), partitions=partitions)
    board = factory_board(tmp_path, copies, partitions=partitions, loop=True)
    result = run_board(package.args, board=board, files=package.files)

    assert result.failed, result.console[-3000:]
    # The next install finds the board's data as the newest valid copy, exactly its files.
    (pp_ok, current_pp, seq_num), unpacked = next_load(run_board, result.emmc, tmp_path)
    if kept is None:
        assert current_pp == fd.NO_COPY
    else:
        assert unpacked == as_tree(kept)
        if writes:
            assert (current_pp, seq_num) == writes[-1]

    assert message in result.log
    if writes is None:
        assert WRITTEN_BACK not in result.log
        assert not device_writes(result.log)
    else:
        assert WRITTEN_BACK in result.log
        assert flushes(result.log)[-len(writes):] == writes
        # Both halves hold the board's files, copy 0 the newest.
        found = fd.read_copies(result.emmc)
        assert [c.valid for c in found] == [True, True]
        assert fd.newest(found) == 0
        assert fd.contents(found[0]) == fd.contents(found[1]) == as_tree(kept)
