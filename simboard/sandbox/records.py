"""The board's records: the parts a board is made of (Board), what a run left behind
(Result), the values they use and the error of a board that cannot be made."""

from dataclasses import dataclass, field
from pathlib import Path

RESTART_STATUS = 129  # bwrap's status when the namespace's init got SIGHUP (reboot)
FAIL_STATUS = 255
MIB = 1024 * 1024

FIFO = object()  # value in Board.tmp_files: a named pipe instead of a file
DIRECTORY = object()  # value of a sysfs node: a directory where the file would be
CHAR_DEVICE = object()  # value of Board.tee: a character device, as a board's TEE driver makes
                        # it (no driver behind it: it cannot be opened)

# sysfs files of the board, relative to /sys.
FAMILY_NODE = "devices/soc0/family"
LIFE_TIME_NODE = "bus/mmc/devices/mmc0:0001/life_time"
FORCE_RO_NODE = "block/mmcblk0boot%d/force_ro"

JOURNAL_NAME = "storage-journal.jsonl"

# Display kinds and the nodes they put in /dev.
DISPLAYS = {
    None: (),
    "none": (),
    "fb": ("fb0",),
    "graphics": ("graphics/fb0",),
    "drm": ("dri/card0",),
}


def file_text(path):
    """The text of a file a run left (undecodable bytes replaced), or None when it is not there."""
    try:
        return Path(path).read_bytes().decode(errors="replace")
    except OSError:
        return None


class SandboxError(RuntimeError):
    """The sandbox cannot be made; fwinst was not started."""


@dataclass
class Board:
    """The board's parts. Add a field here and lay it out in lay_out()."""

    family: str = "Rowan\n"                 # /sys/devices/soc0/family
    emmc_size: int = 64 * MIB               # user area, bytes (multiple of 512)
    emmc_from: str | None = None            # host image copied in as the old contents
    emmc_pattern: bytes | None = None       # or a byte pattern repeated over the whole area
    emmc_data: dict = field(default_factory=dict)   # {byte offset: bytes} written on top
    loop: bool = False                      # a loop device at /dev/mmcblk0 (needs root)
    loop_direct_io: bool = False            # the loop device writes through to the disk
    emmc_write_bps: int | None = None       # eMMC write speed, bytes/s: a blkio throttle on
                                            # the loop device for the whole sandbox (needs
                                            # loop and cgroup v1 blkio; refused otherwise)
    boot_size: int = 4 * MIB                # each hardware boot partition
    boot_pattern: bytes | None = None       # old contents of boot0/boot1
    boot_partitions: bool = True            # False: no boot0/boot1 and no force_ro guards
    life_time: str = "0x01 0x01\n"          # eMMC life-time estimates (type A, type B)
    force_ro: str | tuple = "1\n"           # both boot partition guards at start, or one
                                            # value each (boot0, boot1)
    storage_model: bool = True              # False: no eMMC model preloaded (devices are
                                            # plain files that take anything)
    ext_csd: dict | None = field(default_factory=dict)  # {index: value} over the model's
                                            # EXT_CSD (SEC_COUNT, BOOT_SIZE_MULT from the sizes);
                                            # None: the card gives no EXT_CSD
    write_protect: dict = field(default_factory=dict)   # {group: "temporary"|"power-on"|
                                            # "permanent"} protected when the board starts
    journal: bool = False                   # the storage journal (WORK/storage-journal.jsonl)
    journal_data: tuple | None = None       # ((dev, offset, length|None), ...) whose written
                                            # bytes the journal keeps; None: journal_ranges()
    journal_tables: tuple = ()              # images whose "factory" partition the default
                                            # journal_data also covers (an install image)
    sysfs: dict = field(default_factory=dict)       # {path under /sys: str|bytes|DIRECTORY|None}
                                                    # extras; None: no such node (also for
                                                    # family and life_time)
    read_only: tuple = ()                   # sandbox paths bound read-only: /dev/mmcblk0bootN,
                                            # /sys/... nodes
    display: str | None = None              # None/"none", "fb", "graphics", "drm"
    tee: str | None = None                  # text of /dev/tee0; None: no TEE; CHAR_DEVICE: a
                                            # board's TEE node (needs root)
    usb: bool = True                        # a stick at /mnt/usb
    vendor_fw: bool = True                  # /vendor/av_fw exists
    tmp_files: dict = field(default_factory=dict)   # {name under /tmp: str|bytes|FIFO}
    factory: dict = field(default_factory=dict)     # {copy: (seq, dir|dict|bytes)} in "factory"
    linger: float = 0.0                     # seconds the board stays up after fwinst ended
                                            # (no restart) while other processes run


@dataclass
class Result:
    """What one run left behind. Paths are host paths."""

    status: int | None          # bwrap's exit status; None after a timeout
    restarted: bool             # status 129: the board restarted
    failed: bool                # status 255
    timed_out: bool
    console: str                # stdout and stderr as the console showed them
    work: Path
    tmp: Path
    usb: Path | None
    emmc: Path
    boot0: Path
    boot1: Path
    sys: Path
    log: str | None             # /tmp/install.log
    usb_log: str | None         # /mnt/usb/install.log (after a success)
    usb_fail_log: str | None    # /mnt/usb/install_fail.log (after a failure)
    progress: list              # lines read from /tmp/progress (progress_reader)
    peak_kib: int | None        # VmHWM of the sandboxed command, last sample (sample_memory)
    seconds: float
    throttle: str | None = None  # the rule the kernel held for the run (emmc_write_bps),
                                 # "major:minor bytes/s"; its cgroup is removed after the run
    throttled_bytes: int | None = None  # bytes written to the eMMC through the throttle
    refused: list = field(default_factory=list)  # refused or cut writes: {"dev", "off", "len",
                                 # "done", "errno", "reason", "pid", "prog"}
    journal: list | None = None  # the storage journal's records (journal=True)
    write_protect: dict = field(default_factory=dict)  # {group: kind} after the run
    start: Path | None = None    # journal=True: the devices as the run found them
                                 # (emmc.img, boot0, boot1)
