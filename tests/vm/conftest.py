"""Fixtures for scenarios on the virtual board (simboard/vm): the armhf static test build of
the installer on a real ARM kernel in QEMU."""

import shutil

import pytest

from vm_scenario import FWINST, board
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


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.passed = report.passed


@pytest.fixture
def work(request, tmp_path):
    """The scenario's folder, removed when it passes."""
    yield tmp_path
    if getattr(request.node, "passed", False):
        shutil.rmtree(tmp_path, ignore_errors=True)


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
