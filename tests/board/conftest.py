"""Fixtures for scenarios on the simulated board (the repository's simboard package)."""

import os
import shlex
import stat
import sys
from dataclasses import dataclass, field
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO))

import simboard  # noqa: E402
from simboard import MIB, Board  # noqa: E402
from scenario_folders import pytest_runtest_makereport  # noqa: E402,F401 (the hook)

FWINST = os.environ.get("FWINST") or str(REPO / "build" / "fwinst")
# Command prefix for a cross-built installer, e.g. "/usr/bin/qemu-aarch64-static".
FWINST_EMULATOR = shlex.split(os.environ.get("FWINST_EMULATOR", ""))
FWINST_CHECK = os.environ.get("FWINST_CHECK") or str(REPO / "build" / "fwinst-check")

# Default board family line: a recognised family (second word).
FAMILY = "KSV Rowan\n"
# Old contents of the default board's eMMC, so that writes show.
OLD_EMMC = b"\x5a"


def default_board(**fields):
    """The board most scenarios run on; fields override its defaults."""
    fields.setdefault("family", FAMILY)
    fields.setdefault("emmc_size", 32 * MIB)
    fields.setdefault("emmc_pattern", OLD_EMMC)
    return Board(**fields)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "board_arch: a main path, also run with the board builds' installers")
    config.addinivalue_line(
        "markers", "emmc_model: preloads the eMMC command model; with a board build it runs "
        "with the dynamically linked installer (aarch64-dynamic-test)")


@pytest.fixture(scope="session", autouse=True)
def sandbox_ready():
    """Every scenario needs the sandbox and the installer: refuse loudly without."""
    try:
        simboard.probe()
    except simboard.SandboxError as err:
        pytest.fail(f"the simulated board cannot run here: {err}", pytrace=False)
    if not os.access(FWINST, os.X_OK):
        pytest.fail(f"no installer at {FWINST} (set FWINST or build first)", pytrace=False)
    try:
        simboard.sandbox.model_library()
    except simboard.SandboxError as err:
        pytest.fail(f"the simulated board has no eMMC model: {err}", pytrace=False)
    if FWINST_EMULATOR and not os.access(FWINST_EMULATOR[0], os.X_OK):
        pytest.fail(f"no emulator at {FWINST_EMULATOR[0]} (FWINST_EMULATOR)", pytrace=False)


def sanitizer_reports(base):
    """Reports of sanitized board programs (/tmp/fwinst-sanitizer.PID of each board) under
    `base`, the work directories of this session's scenarios, and of sanitized programs run on
    the host ($SANITIZER_HOST_REPORTS of a sanitized build)."""
    found = [*base.glob("*/*/tmp/fwinst-sanitizer.*"), *base.glob("*/*/*/tmp/fwinst-sanitizer.*")]
    if os.environ.get("SANITIZER_HOST_REPORTS"):
        found += Path(os.environ["SANITIZER_HOST_REPORTS"]).glob("report.*")
    return {path.resolve() for path in found}  # pytest links "<test>current" to a test's dir


@pytest.fixture(autouse=True)
def no_sanitizer_report(tmp_path_factory):
    """A sanitized installer stops at its first report and writes it to its board's /tmp: any
    report fails the scenario that made it, whatever the scenario asserts."""
    base = tmp_path_factory.getbasetemp()
    before = sanitizer_reports(base)
    yield
    found = sorted(sanitizer_reports(base) - before)
    if found:
        pytest.fail("sanitizer reports:\n" + "\n".join(
            f"{path}:\n{path.read_text(errors='replace')}" for path in found), pytrace=False)


@dataclass
class Package:
    """A built package: host files and their paths inside the sandbox."""

    image: Path
    bmap: Path | None
    tools: Path
    image_arg: str = "/pkg/install.img"
    tools_arg: str = "/pkg/tools.tar"
    extra_files: dict = field(default_factory=dict)

    @property
    def args(self):
        return [self.image_arg, self.tools_arg]

    @property
    def files(self):
        return {self.image_arg: self.image, self.tools_arg: self.tools, **self.extra_files}


# Mapped contents of the default image: a few scattered ranges.
DEFAULT_DATA = {
    1 * MIB: simboard.random_bytes(300 * 1024, seed=1),
    5 * MIB + 4096: simboard.random_bytes(8192, seed=2),
    9 * MIB: simboard.random_bytes(1 * MIB + 512, seed=3),
}
DEFAULT_PARTITIONS = (("boot", 2048, 8191), ("factory", 8192, 12287), ("rootfs", 12288, 28671))


@pytest.fixture
def make_package(tmp_path):
    """make_package(size=16 MiB, partitions=..., data=..., bmap=True, **tool members)
    builds an image, its block map and a tool archive in a fresh directory."""
    count = [0]

    def make(size=16 * MIB, *, partitions=DEFAULT_PARTITIONS, data=None, bmap=True, **members):
        count[0] += 1
        where = tmp_path / f"package{count[0]}"
        where.mkdir()
        image = simboard.build_image(where / "install.img", size, partitions=partitions,
                                     data=DEFAULT_DATA if data is None else data)
        bmap_path = simboard.build_bmap(image) if bmap else None
        tools = simboard.build_tools(where / "tools.tar", bmap=bmap_path, **members)
        return Package(image=image, bmap=bmap_path, tools=tools)

    return make


@pytest.fixture
def run_board(tmp_path):
    """run_board(args, board=Board(...), files=..., **run options) runs fwinst on a
    fresh board under tmp_path and returns the simboard.Result."""
    count = [0]

    def run(args, board=None, files=None, **options):
        count[0] += 1
        board = board or default_board()
        options.setdefault("emulator", FWINST_EMULATOR)
        return simboard.run(board, tmp_path / f"board{count[0]}", args, fwinst=FWINST,
                            files=files or {}, **options)

    return run


@pytest.fixture
def install(make_package, run_board):
    """install(package=None, board=None, extra_args=(), **run options): a run of a
    whole package (the default package when none is given)."""

    def run(package=None, board=None, extra_args=(), **options):
        package = package or make_package()
        result = run_board(package.args + list(extra_args), board=board, files=package.files,
                           **options)
        result.package = package
        return result

    return run


def is_fifo(path):
    return stat.S_ISFIFO(os.stat(path).st_mode)


def assert_image_written(result, package):
    """Every range the block map names holds the image's bytes on the eMMC."""
    with open(package.image, "rb") as image, open(result.emmc, "rb") as emmc:
        for start, end in simboard.mapped_ranges(package.bmap):
            image.seek(start)
            emmc.seek(start)
            assert emmc.read(end - start) == image.read(end - start), f"range {start}-{end}"


def assert_emmc_untouched(result, board=None):
    board = board or default_board()
    data = Path(result.emmc).read_bytes()
    assert len(data) == board.emmc_size
    assert data == board.emmc_pattern * board.emmc_size


def require_fwinst_check():
    """Skips on a board build, which has no host tools; fails when fwinst-check is not built."""
    if FWINST_EMULATOR and not os.environ.get("FWINST_CHECK"):
        pytest.skip("fwinst-check is built by the host build only")
    if not os.access(FWINST_CHECK, os.X_OK):
        pytest.fail(f"no fwinst-check at {FWINST_CHECK} (set FWINST_CHECK or build first)",
                    pytrace=False)


def poke(offset, data):
    """An image edit: `data` written over the image's bytes at `offset`."""
    def edit(image):
        with open(image, "r+b") as out:
            out.seek(offset)
            out.write(data)
    return edit
