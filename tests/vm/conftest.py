"""Fixtures for scenarios on the virtual board (simboard/vm): the armhf static test build of
the installer on a real ARM kernel in QEMU."""

import pytest

from vm_scenario import FWINST, board
from scenario_folders import pytest_runtest_makereport  # noqa: F401 (the hook)
from simboard.vm import board as vmboard, guest, setup


@pytest.fixture(scope="session", autouse=True)
def vm_ready():
    """The virtual board and the armhf installer, or a loud failure; a skip only where QEMU
    cannot be installed at all."""
    reason = setup.cannot_set_up()
    if reason:
        pytest.skip(reason)
    try:
        vmboard.check_ready(FWINST)
        guest.kernel()
    except (vmboard.VmError, guest.GuestError) as err:
        pytest.fail(f"the virtual board cannot run: {err}", pytrace=False)


@pytest.fixture
def work(tmp_path):
    """The scenario's folder: removed when it passes, named in the report when it fails."""
    return tmp_path


@pytest.fixture
def vm_install(work):
    """vm_install(image, tools, board=None, **run options) -> (Result, qemu.Process)."""
    count = [0]

    def run(image, tools, board_=None, **options):
        count[0] += 1
        files = {"/pkg/install.img": image, "/pkg/tools.tar": tools}
        return vmboard.run(board_ or board(), work / f"board{count[0]}",
                           ["/pkg/install.img", "/pkg/tools.tar"], fwinst=FWINST, files=files,
                           **options)

    return run
