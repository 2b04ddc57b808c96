"""The eMMC as a loop device over its image file (as root)."""

import os
import subprocess

from .records import SandboxError

def attach(image, direct_io=False):
    if os.geteuid() != 0:
        raise SandboxError("a loop device needs root")
    direct = ["--direct-io=on"] if direct_io else []
    done = subprocess.run(["losetup", "-f", "--show", *direct, str(image)], capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise SandboxError(f"losetup failed: {done.stderr.strip()}")
    return done.stdout.strip()


def detach(device):
    subprocess.run(["losetup", "-d", device], capture_output=True)


def block_queue_files(device):
    """sysfs files bmaptool tunes on a block device, so it finds them as on a board."""
    st = os.stat(device)
    base = f"dev/block/{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}"
    return {f"{base}/queue/scheduler": "[none] mq-deadline\n", f"{base}/bdi/max_ratio": "100\n"}
