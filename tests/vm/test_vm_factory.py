"""A factory install on the virtual board: the board's own factory data survives the image
write and is merged with the image's content in both copies, through the real kernel."""

from vm_scenario import package
from factory_scenario import (BOARD_DATA, FACTORY_OFFSET, NEW_CONTENT, PARTITIONS,
                              factory_board, flushes, merged, plain_archive)
from simboard import MIB
from simboard import factory as fd


def factory_package(where):
    data = {1 * MIB: bytes(range(256)) * 256, 8 * MIB: bytes(range(255, -1, -1)) * 256,
            FACTORY_OFFSET: plain_archive(NEW_CONTENT, where)}
    return package(where / "package", data=data, partitions=PARTITIONS, factory=True)


def test_a_factory_install_keeps_the_board_data_in_both_copies(work, vm_install):
    image, _, tools = factory_package(work)
    board = factory_board(work, {0: (40, BOARD_DATA)})
    result, _ = vm_install(image, tools, board)

    assert result.restarted, result.console[-3000:]
    # Saved before the image write, then both copies written after it.
    assert flushes(result.usb_log) == [(0, 41), (1, 42), (0, 43)]
    copies = fd.read_copies(result.emmc)
    assert [(c.valid, c.seq) for c in copies] == [(True, 43), (True, 42)]
    for copy in copies:
        assert fd.contents(copy) == merged(BOARD_DATA, NEW_CONTENT)
    with open(image, "rb") as source, open(result.emmc, "rb") as emmc:
        for offset in (1 * MIB, 8 * MIB):
            source.seek(offset)
            emmc.seek(offset)
            assert emmc.read(65536) == source.read(65536)
