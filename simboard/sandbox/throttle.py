"""The eMMC's write speed: a blkio cgroup (cgroup v1) whose write throttle holds the loop
device for the whole sandbox."""

import os
import time
from pathlib import Path

from .records import SandboxError

BLKIO = Path("/sys/fs/cgroup/blkio")
_throttles = 0


def make(device, bps):
    """A blkio cgroup that throttles writes to `device` to `bps` bytes/s; the sandbox is
    started in it. Writes the process itself submits (fsync, direct I/O) are throttled;
    background writeback by the kernel's flusher threads is not (cgroup v1).
    Returns (cgroup directory, the rule as the kernel holds it)."""
    global _throttles
    if not device:
        raise SandboxError("emmc_write_bps needs the eMMC as a loop device (loop=True)")
    if not (isinstance(bps, int) and bps > 0):
        raise SandboxError(f"emmc_write_bps must be a positive number of bytes/s, not {bps!r}")
    if not (BLKIO / "blkio.throttle.write_bps_device").exists():
        raise SandboxError(f"no blkio throttling at {BLKIO} (cgroup v1 blkio, "
                           "CONFIG_BLK_DEV_THROTTLING)")
    st = os.stat(device)
    rule = f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)} {bps}"
    _throttles += 1
    group = BLKIO / f"simboard-{os.getpid()}-{_throttles}"
    try:
        group.mkdir()
        (group / "blkio.throttle.write_bps_device").write_text(rule + "\n")
        held = (group / "blkio.throttle.write_bps_device").read_text().strip()
    except OSError as err:
        remove(group)
        raise SandboxError(f"cannot set up the write throttle {rule} in {group}: {err}")
    if held != rule:
        remove(group)
        raise SandboxError(f"the kernel holds {held!r} instead of the write throttle {rule}")
    return group, held


def throttled_bytes(group, rule):
    """Bytes the cgroup wrote to the throttled device (the rest escaped as writeback)."""
    device = rule.split()[0]
    for line in (group / "blkio.throttle.io_service_bytes").read_text().splitlines():
        fields = line.split()
        if fields[:2] == [device, "Write"]:
            return int(fields[2])
    return 0


def remove(group):
    """Removes the cgroup; its processes have ended, a moment may pass before it is free."""
    for _ in range(200):
        try:
            group.rmdir()
            return
        except FileNotFoundError:
            return
        except OSError:
            time.sleep(0.005)
    group.rmdir()
