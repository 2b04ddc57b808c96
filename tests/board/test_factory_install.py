"""The factory install from end to end: the board's own factory data is saved before
the image is written, merged with the image's factory content and written back into
both copies of the "factory" partition."""

import pytest

from factory_scenario import (BOARD_DATA, BOARD_OLDER, FACTORY_OFFSET, NEW_CONTENT,
                              factory_board, factory_package, flushes, merged, plain_archive,
                              selections)
from simboard import MIB
from simboard import factory as fd

# The three states the install's own selection can find after the image is written.
STATES = {
    # The image's factory area holds no valid copy and the board's only copy was under it.
    "no valid copy": dict(board={0: (40, BOARD_DATA)}, image="plain",
                          found=255, writes=[(0, 41), (1, 42), (0, 43)]),
    # The image brings a valid copy 0 of its own; nothing valid in copy 1.
    "copy 0 newest": dict(board={0: (40, BOARD_DATA)}, image="copy",
                          found=0, writes=[(1, 2), (0, 3), (1, 4), (0, 5)]),
    # The board's copy 1 survives the image (not in its block map) and is newer.
    "copy 1 newest": dict(board={0: (40, BOARD_OLDER), 1: (41, BOARD_DATA)}, image="copy",
                          found=1, writes=[(0, 42), (1, 43), (0, 44)]),
}


@pytest.mark.board_arch
@pytest.mark.parametrize("state", STATES)
def test_factory_install_keeps_the_board_data_and_adds_the_new_content(
        state, tmp_path, make_package, run_board):
    case = STATES[state]
    area = (fd.copy_image(NEW_CONTENT, 1) if case["image"] == "copy"
            else plain_archive(NEW_CONTENT, tmp_path))
    package = factory_package(make_package, area)
    board = factory_board(tmp_path, case["board"], loop=True)
    result = run_board(package.args, board=board, files=package.files)

    assert result.restarted, result.console[-3000:]
    log = result.log
    # The board's newest copy was saved, the install selected as the state says.
    load, install = selections(log)
    assert load[1] == (1 if 1 in case["board"] else 0)
    assert install[1] == case["found"]
    assert flushes(log) == case["writes"]
    assert ("quill set fsync false this time" in log) == (case["found"] == 0)

    copies = fd.read_copies(result.emmc)
    assert [c.valid for c in copies] == [True, True]
    assert fd.newest(copies) == 0
    last = case["writes"][-1][1]
    assert (copies[0].seq, copies[1].seq) == (last, last - 1)
    expected = merged(BOARD_DATA, NEW_CONTENT)
    for copy in copies:
        assert fd.contents(copy) == expected
    # The image's other data is in place: only the factory area was rewritten.
    image = package.image.read_bytes()
    emmc = result.emmc.read_bytes()
    assert emmc[MIB:MIB + 65536] == image[MIB:MIB + 65536]
    assert emmc[8 * MIB:8 * MIB + 65536] == image[8 * MIB:8 * MIB + 65536]


WITHOUT_EDID = {k: v for k, v in NEW_CONTENT.items() if k != "edid_checksum.bin"}
# The image's factory content (None: the image leaves copy 0 as the board had it), and the
# edid_checksum.bin stored afterwards.
EDID_CASES = {"new content with one": (NEW_CONTENT, b"\x02new-edid"),
              "new content without one": (WITHOUT_EDID, None),
              "no new content": (None, b"\x01old-edid")}


@pytest.mark.parametrize("case", EDID_CASES)
def test_edid_checksum_follows_the_new_content(case, tmp_path, make_package, run_board):
    content, edid = EDID_CASES[case]
    package = factory_package(make_package, content and fd.copy_image(content, 1))
    board = factory_board(tmp_path, {0: (7, BOARD_DATA)})
    result = run_board(package.args, board=board, files=package.files)
    assert result.restarted, result.console[-3000:]
    files = fd.contents(fd.read_copies(result.emmc)[0])
    assert files.get("edid_checksum.bin") == edid
    assert "recovery" not in files and not any(k.startswith("recovery/") for k in files)
    assert files["mac.txt"] == b"00:11:22:33:44:55\n"


def test_a_header_torn_over_zeros_is_no_copy(tmp_path, make_package, run_board):
    """A cut in the first write of a copy on an erased half leaves the header's first bytes
    over zeros: tarsize 0, so its trailer test would read the header itself. It is no copy:
    the install goes on as on a board without factory data."""
    package = factory_package(make_package, fd.copy_image(NEW_CONTENT, 1))
    torn = fd.copy_image(BOARD_DATA, 9)[:64]
    board = factory_board(tmp_path, {}, emmc_pattern=b"\0")
    board.emmc_data[FACTORY_OFFSET] = torn
    result = run_board(package.args, board=board, files=package.files)
    assert result.restarted, result.console[-3000:]
    assert selections(result.log)[0][:2] == (0, 255)
