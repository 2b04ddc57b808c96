"""Real power cuts on the virtual board: QEMU killed in the middle of a factory install, the
guest kernel's page cache deciding what is lost; each card judged as the power-cut explorer
judges its states."""

from factory_scenario import BOARD_DATA, factory_board
from test_vm_factory import factory_package
from vm_scenario import FWINST
from simboard.packages import member_of
from simboard.vm import cuts

ARGS = ["/pkg/install.img", "/pkg/tools.tar"]


def test_a_short_cut_series_of_a_factory_install_has_no_violation_outside_the_window(work):
    image, _, tools = factory_package(work)
    board = factory_board(work, {0: (40, BOARD_DATA)})
    summary = cuts.series(board, work / "series", ARGS,
                          {"/pkg/install.img": image, "/pkg/tools.tar": tools}, fwinst=FWINST,
                          count=4, jobs=2, factory=True,
                          bootcode=member_of(tools, "boot_emmc.bind.bin"))

    assert summary["run"]["restarted"], summary["run"]
    assert (summary["run"]["end_factory"], summary["run"]["end_boot"]) == (None, None)
    kinds = [p["kind"] for p in summary["phases"]]
    assert kinds.count("image") == 1 and kinds.count("boot") == 2 and kinds.count("flush") == 3
    made = summary["cuts"]
    assert len(made) == 4
    # The cuts reach the image write, a boot partition and the flushes.
    assert {c["phase"].split(" (")[0] for c in made} == {
        "image write", "boot0", "factory flush 1", "factory flush 2"}
    assert all(c["seconds"] is not None for c in made), made
    assert summary["violations"] == 0, made
    assert not any(c["boot"] for c in made), made
