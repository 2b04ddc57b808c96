"""A run: the board laid out, its loop device and throttle set up, the sandbox started, its
console, progress pipe and memory followed until it ends, and what it left behind."""

import json
import os
import select
import subprocess
import sys
import threading
import time
from pathlib import Path

from ..card import read_jsonl, read_protection
from . import bwrap, layout, loop, namespaces, throttle
from .records import (FAIL_STATUS, JOURNAL_NAME, RESTART_STATUS, Result, SandboxError,
                      file_text)

def _read_all(fd, sink, live):
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            return
        sink.append(chunk)
        if live:
            sys.stdout.buffer.write(chunk)
            sys.stdout.buffer.flush()


def _read_progress(pipe, stop, lines, on_progress):
    """Holds /tmp/progress open for reading, as an install UI would, from the
    moment it exists until `stop` is set, collecting its lines."""
    while not stop.is_set():
        try:
            if Path(pipe).is_fifo():
                break
        except OSError:
            pass
        time.sleep(0.005)
    else:
        return
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    keeper = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)  # no EOF between writers
    pending = b""
    try:
        while True:
            ready, _, _ = select.select([reader], [], [], 0.02)
            if ready:
                try:
                    pending += os.read(reader, 65536)
                except BlockingIOError:
                    pass
                *complete, pending = pending.split(b"\n")
                for line in complete:
                    text = line.decode(errors="replace")
                    lines.append(text)
                    if on_progress:
                        on_progress(text)
            elif stop.is_set():
                break
    finally:
        os.close(keeper)
        os.close(reader)


def _watch_memory(init_pid, stop, peak, command_pid):
    """Samples VmHWM (a high-water mark) of the namespace's first command until it
    ends; growth in its last moments between two samples is missed."""
    children = f"/proc/{init_pid}/task/{init_pid}/children"
    while command_pid[0] is None:
        if stop.is_set():
            return
        try:
            found = Path(children).read_text().split()
        except OSError:
            return
        if found:
            command_pid[0] = int(found[0])
        else:
            time.sleep(0.001)
    pid = command_pid[0]
    while not stop.is_set():
        try:
            with open(f"/proc/{pid}/status") as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
            # The guard shell execs the command: count only what runs after it.
            if fields["Name"].strip() != "sh" and "VmHWM" in fields:
                peak[0] = max(peak[0] or 0, int(fields["VmHWM"].split()[0]))
        except (OSError, ValueError, KeyError):
            return
        time.sleep(0.002)


def run(board, work, args, *, fwinst=None, files=None, env=None, preload=(), emulator=(),
        live=False, progress_reader=False, on_progress=None, sample_memory=False, timeout=900,
        program=None, again=False):
    """Lays out `board` under `work` and runs fwinst with `args` in the sandbox.

    fwinst:          host path of the installer (default: $FWINST or build/fwinst)
    files:           {path in the sandbox: host path} bound read-only (packages)
    env:             extra environment variables
    preload:         host shared libraries bound in and put in LD_PRELOAD
    emulator:        command prefix for a cross-built fwinst, e.g. ["qemu-aarch64-static"]
    live:            copy the console to our stdout while it runs
    progress_reader: hold /tmp/progress open for reading as an install UI does,
                     from the moment it exists (a FIFO in board.tmp_files exists at once)
    on_progress:     called with each line read from the pipe
    sample_memory:   sample VmHWM of the sandboxed command (fwinst) until it ends
    program:         run this command (a list) instead of fwinst, same sandbox (benchmarks)
    again:           start the board an earlier run left in `work` again (start_again())
    """
    namespaces.probe()
    fwinst = fwinst or os.environ.get("FWINST") or "build/fwinst"
    if not os.access(fwinst, os.X_OK):
        raise SandboxError(f"no installer at {fwinst}")
    if board.storage_model:
        bwrap.model_library()
    work = layout.start_again(board, work) if again else layout.lay_out(board, work)
    layout.start_records(board, work)
    emulator = [emulator] if isinstance(emulator, str) else list(emulator)

    if board.emmc_write_bps is not None and not board.loop:
        raise SandboxError("emmc_write_bps needs the eMMC as a loop device (loop=True)")
    device = loop.attach(work / "emmc.img", board.loop_direct_io) if board.loop else None
    group = None
    try:
        rule = None
        if board.emmc_write_bps is not None:
            group, rule = throttle.make(device, board.emmc_write_bps)
        if device:
            for rel, content in loop.block_queue_files(device).items():
                layout.write_file(work / "sys" / rel, content)
        status_read, status_write = os.pipe()
        cmd = bwrap.command(board, work, list(args), fwinst=fwinst, files=files or {},
                            env=env or {}, preload=list(preload), emulator=emulator,
                            emmc_device=device, status_fd=status_write, program=program)
        result = _execute(cmd, work, board, status_read, status_write, live=live,
                          progress_reader=progress_reader, on_progress=on_progress,
                          sample_memory=sample_memory, timeout=timeout, cgroup=group)
        if group:
            result.throttle = rule
            result.throttled_bytes = throttle.throttled_bytes(group, rule)
        return result
    finally:
        try:
            if group:
                throttle.remove(group)
        finally:
            if device:
                loop.detach(device)


def _execute(cmd, work, board, status_read, status_write, *, live, progress_reader, on_progress,
             sample_memory, timeout, cgroup=None):
    out_read, out_write = os.pipe()

    def enter_cgroup():
        # In the child before exec: bwrap and everything it starts run in the cgroup.
        with open(cgroup / "cgroup.procs", "w") as procs:
            procs.write(str(os.getpid()))

    started = time.monotonic()
    try:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out_write,
                                stderr=out_write, pass_fds=(status_write,), close_fds=True,
                                preexec_fn=enter_cgroup if cgroup else None)
    except subprocess.SubprocessError as err:
        os.close(out_read)
        os.close(out_write)
        os.close(status_read)
        os.close(status_write)
        raise SandboxError(f"cannot start the board in {cgroup}: {err}")
    os.close(out_write)
    os.close(status_write)

    chunks = []
    console_thread = threading.Thread(target=_read_all, args=(out_read, chunks, live), daemon=True)
    console_thread.start()
    stop = threading.Event()
    progress = []
    helpers = []
    if progress_reader:
        helpers.append(threading.Thread(
            target=_read_progress, args=(str(work / "tmp" / "progress"), stop, progress,
                                         on_progress), daemon=True))
        helpers[-1].start()

    # bwrap reports the host pid of the namespace's init once the namespaces exist.
    init_pid = None
    peak = [None]
    command_pid = [None]
    with os.fdopen(status_read, "rb") as status_stream:
        first = status_stream.readline()
        if first:
            started_status = json.loads(first)
            init_pid = started_status.get("child-pid")
            if started_status.get("pid-namespace") == namespaces.namespace_id("pid"):
                proc.kill()
                proc.wait()
                raise SandboxError("bwrap ran without a new PID namespace")
        if init_pid and sample_memory:
            helpers.append(threading.Thread(target=_watch_memory,
                                            args=(init_pid, stop, peak, command_pid),
                                            daemon=True))
            helpers[-1].start()
        # A blocking wait sees the end at once (wait(timeout) polls in steps of up to 50 ms).
        expired = threading.Event()

        def expire():
            expired.set()
            proc.kill()
        timer = threading.Timer(timeout, expire)
        timer.start()
        status = proc.wait()
        ended = time.monotonic()
        timer.cancel()
        timed_out = expired.is_set()
        if timed_out:
            status = None
        # bwrap reports an exit code only when the sandbox was made and its command ran.
        ran = b'"exit-code"' in status_stream.read()
    console_thread.join()
    os.close(out_read)
    stop.set()
    for helper in helpers:
        helper.join()
    seconds = ended - started
    console = b"".join(chunks).decode(errors="replace")
    if not ran and not timed_out:
        raise SandboxError(f"bwrap did not start the board (status {status}): {console.strip()}")

    usb = work / "usb" if board.usb else None
    return Result(
        status=status, restarted=status == RESTART_STATUS, failed=status == FAIL_STATUS,
        timed_out=timed_out, console=console, work=work, tmp=work / "tmp", usb=usb,
        emmc=work / "emmc.img", boot0=work / "boot0", boot1=work / "boot1", sys=work / "sys",
        log=file_text(work / "tmp" / "install.log"),
        usb_log=file_text(usb / "install.log") if usb else None,
        usb_fail_log=file_text(usb / "install_fail.log") if usb else None,
        progress=progress, peak_kib=peak[0], seconds=seconds,
        refused=read_jsonl(work / "card" / "refused.jsonl"),
        journal=read_jsonl(work / JOURNAL_NAME) if board.journal else None,
        write_protect=read_protection(work / "card" / "wp"),
        start=work / "start" if board.journal else None)
