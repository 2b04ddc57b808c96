"""The simulated board: the real fwinst in a bubblewrap sandbox.

The sandbox has its own user and PID namespaces, so reboot() only ends it
(bwrap then exits 129) and nothing reaches the host's devices. Its root is the
host's /usr and /etc read-only plus the board's parts, all host files under
one work directory that stay there for inspection after the run:

    WORK/tmp  WORK/usb  WORK/vendor_av_fw  WORK/sys/...  WORK/emmc.img
    WORK/boot0  WORK/boot1  WORK/dev/...   (the optional device nodes)
    WORK/card/  the card's state: ext_csd, wp (a byte per write-protect group),
                refused.jsonl (every refused write)
    WORK/storage-journal.jsonl, WORK/start/  (journal=True: the journal, the starting state)

Every program of the board is started with the eMMC model preloaded (the command
model and the storage model, simboard/emmc_model/): the devices keep their sizes,
force_ro guards and write-protected groups refuse writes as on the board.

run() refuses (SandboxError) when the namespaces cannot be made; there is no
path that starts fwinst without bwrap.
"""

from .bwrap import model_library
from .execute import run
from .layout import lay_out, start_again
from .namespaces import BWRAP, probe
from .records import (CHAR_DEVICE, DIRECTORY, DISPLAYS, FAIL_STATUS, FAMILY_NODE, FIFO,
                      FORCE_RO_NODE, LIFE_TIME_NODE, MIB, RESTART_STATUS, Board, Result,
                      SandboxError, file_text)

__all__ = ["BWRAP", "CHAR_DEVICE", "DIRECTORY", "DISPLAYS", "FAIL_STATUS", "FAMILY_NODE", "FIFO",
           "FORCE_RO_NODE", "LIFE_TIME_NODE", "MIB", "RESTART_STATUS", "Board", "Result", "SandboxError",
           "file_text", "lay_out", "model_library", "probe", "run", "start_again"]
