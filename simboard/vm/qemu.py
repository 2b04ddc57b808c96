"""The QEMU process of the virtual board: its command line, its console, its end (a
restart, a time limit, or a power cut: SIGKILL at a moment a caller chooses)."""

import os
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

from . import setup

CONSOLE = "console=ttyS4,115200"
MEMORY = "1G"
# The kernel's own lines at a restart; a panic never reaches them.
RESTARTING = "reboot: Restarting system"
PANIC = "Kernel panic"


@dataclass
class Process:
    """One QEMU run and what it showed."""

    status: int | None = None         # QEMU's exit status; None: killed (time limit, cut)
    console: str = ""
    seconds: float = 0.0
    timed_out: bool = False
    cut_at: dict | None = None        # the moment of a power cut: {"seconds", "written"}
    lines: list = field(default_factory=list)       # the console's lines
    line_times: list = field(default_factory=list)  # seconds at which each of them came


def command(*, kernel, dtb, initrd, card, boot_size, stick=None, append=""):
    """qemu-system-arm for the board: the eMMC (boot partitions of `boot_size` bytes) on
    `card`, a stick in the SD slot, the console on stdout, QEMU ending at a restart."""
    cmd = [setup.QEMU, "-M", setup.MACHINE, "-m", MEMORY, "-display", "none",
           "-monitor", "none", "-serial", "stdio", "-no-reboot",
           "-kernel", str(kernel), "-dtb", str(dtb), "-initrd", str(initrd),
           "-append", f"{CONSOLE} loglevel=4 rdinit=/init {append}".strip(),
           "-drive", f"if=sd,index=2,file={card},format=raw",
           "-global", f"emmc.boot-partition-size={boot_size}"]
    if stick:
        cmd += ["-drive", f"if=sd,index=0,file={stick},format=raw"]
    return cmd


def written_bytes(pid):
    """Bytes the QEMU process has written (write and pwrite calls): the card's writes, with
    the console's and the stick's few bytes; None once it has ended."""
    try:
        with open(f"/proc/{pid}/io") as io:
            for line in io:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def _read_console(stream, lines, times, started, live, seen):
    pending = b""
    while True:
        chunk = os.read(stream, 65536)
        if not chunk:
            break
        if live:
            sys.stdout.buffer.write(chunk)
            sys.stdout.buffer.flush()
        pending += chunk
        *complete, pending = pending.split(b"\n")
        for line in complete:
            text = line.decode(errors="replace").rstrip("\r")
            times.append(time.monotonic() - started)
            lines.append(text)
            seen.set()
    if pending:
        times.append(time.monotonic() - started)
        lines.append(pending.decode(errors="replace"))


def run(cmd, *, timeout, live=False, cut=None, sample=0.1):
    """Runs QEMU until it ends, `timeout` seconds pass or `cut(state)` says so (checked
    every `sample` seconds and at each console line; state: {"seconds", "written", "lines",
    "times"}); then SIGKILL, as the power going away."""
    read_end, write_end = os.pipe()
    started = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=write_end, stderr=write_end,
                            close_fds=True)
    os.close(write_end)
    lines, times = [], []
    seen = threading.Event()
    reader = threading.Thread(target=_read_console,
                              args=(read_end, lines, times, started, live, seen), daemon=True)
    reader.start()
    result = Process()
    try:
        while proc.poll() is None:
            now = time.monotonic() - started
            if now > timeout:
                result.timed_out = True
                break
            written = written_bytes(proc.pid)
            if any(PANIC in line for line in lines[-20:]):
                result.timed_out = True
                break
            if cut and cut({"seconds": now, "written": written, "lines": lines,
                            "times": times}):
                result.cut_at = {"seconds": round(now, 2), "written": written}
                break
            seen.wait(sample)
            seen.clear()
        if proc.poll() is None:
            proc.kill()
        result.status = proc.wait()
        if result.timed_out or result.cut_at:
            result.status = None
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    result.seconds = time.monotonic() - started
    reader.join()
    os.close(read_end)
    result.console = "\n".join(lines) + "\n"
    result.lines = lines[:len(times)]
    result.line_times = times[:len(result.lines)]
    return result
