"""Fixtures for scenarios on the virtual board (simboard/vm): the armhf static test build of
the installer on a real ARM kernel in QEMU."""

import os
import shutil
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(REPO / "tests" / "board"))

import simboard  # noqa: E402
from simboard import MIB  # noqa: E402
from simboard.vm import board as vmboard, guest, setup  # noqa: E402

FWINST = os.environ.get("FWINST") or str(REPO / "build-armhf-test" / "fwinst")
FAMILY = "KSV Rowan\n"
# The small package of most scenarios: its mapped data, a few scattered ranges.
DATA = {1 * MIB: simboard.random_bytes(300 * 1024, seed=1),
        5 * MIB + 4096: simboard.random_bytes(8192, seed=2),
        9 * MIB: simboard.random_bytes(1 * MIB + 512, seed=3)}
PARTITIONS = (("boot", 2048, 8191), ("factory", 8192, 12287), ("rootfs", 12288, 28671))
BOOTCODE = simboard.random_bytes(64 * 1024, seed=4)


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


def board(**fields):
    fields.setdefault("family", FAMILY)
    fields.setdefault("emmc_size", 24 * MIB)
    fields.setdefault("emmc_pattern", b"\x5a")
    return simboard.Board(**fields)


def package(where, size=16 * MIB, data=None, partitions=PARTITIONS, **members):
    """An image, its block map and a tool archive in `where`."""
    where.mkdir(parents=True, exist_ok=True)
    image = simboard.build_image(where / "install.img", size, partitions=partitions,
                                 data=DATA if data is None else data)
    bmap = simboard.build_bmap(image)
    members.setdefault("bootcode", BOOTCODE)
    tools = simboard.build_tools(where / "tools.tar", bmap=bmap, **members)
    return image, bmap, tools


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


def assert_image_written(result, image, bmap):
    with open(image, "rb") as source, open(result.emmc, "rb") as emmc:
        for start, end in simboard.mapped_ranges(bmap):
            source.seek(start)
            emmc.seek(start)
            assert emmc.read(end - start) == source.read(end - start), f"range {start}-{end}"
