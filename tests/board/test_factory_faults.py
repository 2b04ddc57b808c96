"""Interrupted and failing writes of the factory store: whatever step fails, the newest
valid copy on the device stays whole, and the install's result says failure. When the first
flush, the merged data's, fails, the board's own data goes back instead."""

import pytest

from factory_scenario import (BOARD_DATA, NEW_CONTENT, as_tree, copy_size, device_writes,
                              factory_board, factory_package, flushes, merged, next_load)
from faults import fault_tools
from simboard import factory as fd

MERGED = merged(BOARD_DATA, NEW_CONTENT)
IMAGE_COPY = fd.copy_image(NEW_CONTENT, 1)
# Flushes of this install: copy 1 with 2, copy 0 with 3, copy 1 with 4, copy 0 with 5.
WRITES = [(1, 2), (0, 3), (1, 4), (0, 5)]
# Before each flush, the newest copy on the device: (copy, seq, its files).
BEFORE = {1: (0, 1, as_tree(NEW_CONTENT)), 2: (1, 2, MERGED), 3: (0, 3, MERGED),
          4: (1, 4, MERGED)}

N = copy_size(MERGED)
T = N - 1536
CUTS = {"at once": None, "0": 0, "1": 1, "511": 511, "512": 512, "4096": 4096, "T/2": T // 2,
        "T-1": T - 1, "T": T, "T+511": T + 511, "T+512": T + 512, "N-1": N - 1}
CASES = ([(2, name) for name in CUTS] +
         [(flush, name) for flush in (1, 4) for name in ("0", "T/2", "T+511", "T+512")])


@pytest.mark.parametrize("flush,cut", CASES, ids=[f"flush{f}-{c}" for f, c in CASES])
def test_a_flush_cut_short_leaves_the_previous_copy_whole(flush, cut, tmp_path, make_package,
                                                          run_board):
    package = factory_package(make_package, IMAGE_COPY)
    # A flush writes the archive with one dd, then the trailer and the zero bytes with another.
    cut_at = CUTS[cut]
    trailer_step = cut_at is not None and cut_at >= T
    nth = 2 * flush if trailer_step else 2 * flush - 1
    files, env = fault_tools(tmp_path / "faults", "dd", match="*of=/dev/mmcblk0 *", nth=nth,
                             cut=cut_at - T if trailer_step else cut_at)
    result = run_board(package.args, board=factory_board(tmp_path, {0: (40, BOARD_DATA)}),
                       files={**package.files, **files}, env=env)

    assert result.failed, result.console[-3000:]
    assert f"factory.tar filesize:{N} bytes" in result.log
    if flush == 1:
        # The merge was not stored: the board's own data goes back over the image's copy,
        # in both halves, copy 0 last.
        assert "the board's own data is written back" in result.log
        assert flushes(result.log)[0] == WRITES[0]
        allowed = [(0, 5, as_tree(BOARD_DATA))]
    else:
        assert flushes(result.log) == WRITES[:flush]
        assert len(device_writes(result.log)) == nth
        # Before the trailer's place is reached the cut copy cannot count; once the trailer
        # is whole it does. In between it counts only when the old bytes happen to complete
        # it.
        previous = BEFORE[flush]
        written = (*WRITES[flush - 1], MERGED)
        if cut_at is None or cut_at < T:
            allowed = [previous]
        elif cut_at >= T + 512:
            allowed = [written]
        else:
            allowed = [previous, written]

    copies = fd.read_copies(result.emmc)
    found = fd.newest(copies)
    assert found != fd.NO_COPY
    assert (found, copies[found].seq, fd.contents(copies[found])) in allowed

    # The installer's own selection on that device.
    (pp_ok, current_pp, seq_num), unpacked = next_load(run_board, result.emmc, tmp_path)
    assert (current_pp, seq_num) == (found, copies[found].seq)
    assert (current_pp, seq_num, unpacked) in allowed
