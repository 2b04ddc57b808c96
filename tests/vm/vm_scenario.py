"""Shared parts of the scenarios on the virtual board: the installer, the board, the
package."""

import os
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(REPO / "tests" / "board"))

import simboard  # noqa: E402
from simboard import MIB  # noqa: E402
from factory_scenario import PARTITIONS  # noqa: E402

FWINST = os.environ.get("FWINST") or str(REPO / "build-armhf-test" / "fwinst")
FAMILY = "KSV Rowan\n"
# The small package of most scenarios: its mapped data, a few scattered ranges.
DATA = {1 * MIB: simboard.random_bytes(300 * 1024, seed=1),
        5 * MIB + 4096: simboard.random_bytes(8192, seed=2),
        9 * MIB: simboard.random_bytes(1 * MIB + 512, seed=3)}
BOOTCODE = simboard.random_bytes(64 * 1024, seed=4)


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


def assert_image_written(result, image, bmap):
    with open(image, "rb") as source, open(result.emmc, "rb") as emmc:
        for start, end in simboard.mapped_ranges(bmap):
            source.seek(start)
            emmc.seek(start)
            assert emmc.read(end - start) == source.read(end - start), f"range {start}-{end}"
