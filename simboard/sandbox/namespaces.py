"""The sandbox's namespaces: bwrap's arguments for new user and PID namespaces over a root of
the host's /usr and /etc, and the probe that refuses a host where bwrap cannot make them."""

import os
import subprocess
from pathlib import Path

from .records import SandboxError

BWRAP = "/usr/bin/bwrap"


_probed = None


def namespace(kind, pid="self"):
    return os.readlink(f"/proc/{pid}/ns/{kind}")


def namespace_id(kind):
    return os.stat(f"/proc/self/ns/{kind}").st_ino


def base_root():
    """bwrap arguments for a root of the host's /usr and /etc, read-only, with the
    top-level links of a merged-/usr system (bin, sbin, lib*)."""
    args = ["--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"]
    for entry in sorted(os.listdir("/")):
        path = Path("/") / entry
        if path.is_symlink() and os.readlink(path).startswith("usr/"):
            args += ["--symlink", os.readlink(path), "/" + entry]
    return args


def namespace_args():
    return ["--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
            "--unshare-net", "--hostname", "board", "--die-with-parent", "--new-session"]


def probe():
    """Checks once that bwrap makes new user and PID namespaces here.
    Raises SandboxError otherwise."""
    global _probed
    if _probed is not None:
        if _probed:
            raise SandboxError(_probed)
        return
    reason = ""
    if not os.access(BWRAP, os.X_OK):
        reason = f"{BWRAP} is missing (Debian package bubblewrap)"
    else:
        cmd = [BWRAP, *namespace_args(), *base_root(), "--proc", "/proc", "--dev", "/dev",
               "--", "/bin/sh", "-c", "readlink /proc/self/ns/user /proc/self/ns/pid"]
        done = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        seen = done.stdout.split()
        if done.returncode != 0 or len(seen) != 2:
            reason = f"bwrap cannot make the namespaces: {done.stderr.strip()}"
        elif seen[0] == namespace("user") or seen[1] == namespace("pid"):
            reason = "bwrap ran without new user and PID namespaces"
    _probed = reason
    if reason:
        raise SandboxError(reason)
