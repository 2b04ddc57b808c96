"""The simulated board: runs the real fwinst in a bubblewrap sandbox whose
devices, sysfs and USB stick are host files, and builds packages for it.

    board = Board(family="Rowan\\n", emmc_size=64 * MIB)
    image = build_image(dir, 32 * MIB, data=[(1 * MIB, os.urandom(4096))])
    tools = build_tools(dir / "tools.tar", bmap=build_bmap(image))
    result = run(board, dir / "board", ["/pkg/install.img", "/pkg/tools.tar"],
                 files={"/pkg/install.img": image, "/pkg/tools.tar": tools})
    result.restarted, result.log, result.usb_log ...
"""

from .sandbox import (BWRAP, CHAR_DEVICE, DIRECTORY, DISPLAYS, FAIL_STATUS, FIFO, MIB,
                      RESTART_STATUS, Board, Result, SandboxError, lay_out, probe, run)
from . import card, factory, sparse
from .packages import (Hole, build_bmap, build_image, build_tools, changed_ranges, mapped_ranges,
                       random_bytes, ranges_equal, tar_bytes)

__all__ = ["BWRAP", "CHAR_DEVICE", "DISPLAYS", "FAIL_STATUS", "FIFO", "MIB", "RESTART_STATUS",
           "Board", "Result", "SandboxError", "lay_out", "probe", "run", "Hole", "build_bmap", "build_image", "build_tools",
           "changed_ranges", "mapped_ranges", "random_bytes", "ranges_equal", "tar_bytes"]
