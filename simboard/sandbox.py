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

import json
import os
import select
import shutil
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from . import bmapfix, factory, sparse
from .card import (BOOT_SIZE_UNIT, board_ext_csd, clear_power_on, journal_ranges, ranges_env,
                   read_jsonl, read_protection, write_protection)

BWRAP = "/usr/bin/bwrap"
RESTART_STATUS = 129  # bwrap's status when the namespace's init got SIGHUP (reboot)
FAIL_STATUS = 255
MIB = 1024 * 1024

FIFO = object()  # value in Board.tmp_files: a named pipe instead of a file
DIRECTORY = object()  # value of a sysfs node: a directory where the file would be

# sysfs files of the board, relative to /sys.
FAMILY_NODE = "devices/soc0/family"
LIFE_TIME_NODE = "bus/mmc/devices/mmc0:0001/life_time"
FORCE_RO_NODE = "block/mmcblk0boot%d/force_ro"

# Where the board's own parts appear in the sandbox.
MODEL_IN_SANDBOX = "/opt/simboard/lib/libemmc_model.so"
CARD_IN_SANDBOX = "/opt/simboard/card"
JOURNAL_IN_SANDBOX = "/opt/simboard/storage-journal.jsonl"
JOURNAL_NAME = "storage-journal.jsonl"
REPO = Path(__file__).resolve().parents[1]

# Display kinds and the nodes they put in /dev.
DISPLAYS = {
    None: (),
    "none": (),
    "fb": ("fb0",),
    "graphics": ("graphics/fb0",),
    "drm": ("dri/card0",),
}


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
    tee: str | None = None                  # text of /dev/tee0; None: no TEE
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
    fwinst_pid: int | None      # host pid of the sandboxed command (sample_memory)
    peak_kib: int | None        # VmHWM of that process, last sample (sample_memory)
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


# ---------------------------------------------------------------- probing

_probed = None


def _namespace(kind, pid="self"):
    return os.readlink(f"/proc/{pid}/ns/{kind}")


def _namespace_id(kind):
    return os.stat(f"/proc/self/ns/{kind}").st_ino


def _base_root():
    """bwrap arguments for a root of the host's /usr and /etc, read-only, with the
    top-level links of a merged-/usr system (bin, sbin, lib*)."""
    args = ["--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"]
    for entry in sorted(os.listdir("/")):
        path = Path("/") / entry
        if path.is_symlink() and os.readlink(path).startswith("usr/"):
            args += ["--symlink", os.readlink(path), "/" + entry]
    return args


def _namespace_args():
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
        cmd = [BWRAP, *_namespace_args(), *_base_root(), "--proc", "/proc", "--dev", "/dev",
               "--", "/bin/sh", "-c", "readlink /proc/self/ns/user /proc/self/ns/pid"]
        done = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        seen = done.stdout.split()
        if done.returncode != 0 or len(seen) != 2:
            reason = f"bwrap cannot make the namespaces: {done.stderr.strip()}"
        elif seen[0] == _namespace("user") or seen[1] == _namespace("pid"):
            reason = "bwrap ran without new user and PID namespaces"
    _probed = reason
    if reason:
        raise SandboxError(reason)


# ---------------------------------------------------------------- board layout

def _write(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, str):
        content = content.encode()
    path.write_bytes(content)


def _fill(path, size, pattern):
    """A file of `size` bytes: sparse zeros, or `pattern` repeated."""
    if not pattern or not pattern.strip(b"\0"):
        sparse.create(path, size)
        return
    with open(path, "wb") as out:
        chunk = (pattern * (MIB // len(pattern) + 1))[:MIB]
        left = size
        while left > 0:
            out.write(chunk[:min(left, MIB)])
            left -= MIB
        out.truncate(size)


def lay_out(board, work):
    """Creates the board's parts under `work` (a new or empty directory)."""
    work = Path(work)
    work.mkdir(parents=True, exist_ok=True)
    if any(work.iterdir()):
        raise ValueError(f"{work} is not empty: a board is laid out afresh")
    for name in ("tmp", "vendor_av_fw", "dev", "sys"):
        (work / name).mkdir(exist_ok=True)
    if board.usb:
        (work / "usb").mkdir(exist_ok=True)

    emmc = work / "emmc.img"
    if board.emmc_from:
        sparse.copy(board.emmc_from, emmc)
        os.truncate(emmc, board.emmc_size)
    else:
        _fill(emmc, board.emmc_size, board.emmc_pattern)
    if board.emmc_data:
        with open(emmc, "r+b") as out:
            for offset, data in sorted(board.emmc_data.items()):
                out.seek(offset)
                out.write(data)
    if board.factory:
        factory.lay_out(emmc, board.factory)
    if board.boot_size % BOOT_SIZE_UNIT or not 0 < board.boot_size <= 255 * BOOT_SIZE_UNIT:
        raise ValueError(f"boot_size {board.boot_size}: a card's boot partition is 1 to 255 "
                         f"times {BOOT_SIZE_UNIT} bytes")
    if board.emmc_size % 512:
        raise ValueError(f"emmc_size {board.emmc_size}: not a whole number of sectors")
    for n in (0, 1):
        _fill(work / f"boot{n}", board.boot_size, board.boot_pattern)
    _lay_out_card(board, work)

    sysfs = {FAMILY_NODE: board.family, LIFE_TIME_NODE: board.life_time}
    if board.boot_partitions:
        sysfs.update({FORCE_RO_NODE % n: _guard(board, n) for n in (0, 1)})
    sysfs.update(board.sysfs)
    for rel, content in sysfs.items():
        if content is DIRECTORY:
            (work / "sys" / rel).mkdir(parents=True, exist_ok=True)
        elif content is not None:
            _write(work / "sys" / rel, content)

    for node in DISPLAYS[board.display]:
        _write(work / "dev" / node, b"")
    if board.tee is not None:
        _write(work / "dev" / "tee0", board.tee)

    _lay_out_tmp(board, work)
    return work


def _guard(board, n):
    value = board.force_ro[n] if isinstance(board.force_ro, tuple) else board.force_ro
    return value if value.endswith("\n") else value + "\n"


def _lay_out_tmp(board, work):
    for name, content in board.tmp_files.items():
        path = work / "tmp" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if content is FIFO:
            os.mkfifo(path, 0o666)
            os.chmod(path, 0o666)
        else:
            _write(path, content)


def _lay_out_card(board, work):
    """The card's state: its EXT_CSD, the protection of its groups, the refusal record."""
    card = work / "card"
    card.mkdir(exist_ok=True)
    if board.ext_csd is not None:
        ext_csd = board_ext_csd(board.emmc_size, board.boot_size, board.life_time,
                                board.ext_csd)
        (card / "ext_csd").write_bytes(ext_csd)
    write_protection(card / "wp", board.write_protect)


def start_again(board, work):
    """The board of an earlier run in `work` starts again: /tmp is empty (but for
    board.tmp_files), the guards hold their starting value, power-on protection is gone;
    the eMMC, the boot partitions, the card's EXT_CSD and its other protection stay."""
    work = Path(work)
    if not (work / "emmc.img").is_file():
        raise ValueError(f"{work} holds no board to start again")
    shutil.rmtree(work / "tmp")
    (work / "tmp").mkdir()
    _lay_out_tmp(board, work)
    if board.boot_partitions:
        for n in (0, 1):
            _write(work / "sys" / (FORCE_RO_NODE % n), _guard(board, n))
    (work / "card").mkdir(exist_ok=True)
    clear_power_on(work / "card" / "wp")
    return work


def _start_records(board, work):
    """Empty records for this run; with the journal, a copy of the devices as it finds them."""
    card = work / "card"
    (card / "refused.jsonl").write_bytes(b"")
    (card / "journal-count").unlink(missing_ok=True)
    if not board.journal:
        return
    (work / JOURNAL_NAME).write_bytes(b"")
    start = work / "start"
    shutil.rmtree(start, ignore_errors=True)
    start.mkdir()
    for name in ("emmc.img", "boot0", "boot1"):
        sparse.copy(work / name, start / name)


_model = None


def model_library():
    """The host's eMMC model library: $SIMBOARD_MODEL_LIB, or build/simboard/ of the
    repository. Raises SandboxError when it is missing or not built for this machine."""
    global _model
    if _model is None:
        path = Path(os.environ.get("SIMBOARD_MODEL_LIB") or
                    REPO / "build" / "simboard" / "libemmc_model.so").resolve()
        if not path.is_file():
            raise SandboxError(f"no eMMC model at {path} (build first, or set SIMBOARD_MODEL_LIB)")
        with open(path, "rb") as lib, open(sys.executable, "rb") as own:
            if lib.read(20)[18:20] != own.read(20)[18:20]:
                raise SandboxError(f"{path} is not built for this machine (SIMBOARD_MODEL_LIB "
                                   "names the host's library)")
        _model = path
    return _model


# ---------------------------------------------------------------- loop device

def _attach_loop(image, direct_io=False):
    if os.geteuid() != 0:
        raise SandboxError("a loop device needs root")
    direct = ["--direct-io=on"] if direct_io else []
    done = subprocess.run(["losetup", "-f", "--show", *direct, str(image)], capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise SandboxError(f"losetup failed: {done.stderr.strip()}")
    return done.stdout.strip()


def _detach_loop(device):
    subprocess.run(["losetup", "-d", device], capture_output=True)


def _block_queue_files(device):
    """sysfs files bmaptool tunes on a block device, so it finds them as on a board."""
    st = os.stat(device)
    base = f"dev/block/{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}"
    return {f"{base}/queue/scheduler": "[none] mq-deadline\n", f"{base}/bdi/max_ratio": "100\n"}


# ---------------------------------------------------------------- write-speed model

BLKIO = Path("/sys/fs/cgroup/blkio")
_throttles = 0


def _make_throttle(device, bps):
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
        _remove_throttle(group)
        raise SandboxError(f"cannot set up the write throttle {rule} in {group}: {err}")
    if held != rule:
        _remove_throttle(group)
        raise SandboxError(f"the kernel holds {held!r} instead of the write throttle {rule}")
    return group, held


def _throttled_bytes(group, rule):
    """Bytes the cgroup wrote to the throttled device (the rest escaped as writeback)."""
    device = rule.split()[0]
    for line in (group / "blkio.throttle.io_service_bytes").read_text().splitlines():
        fields = line.split()
        if fields[:2] == [device, "Write"]:
            return int(fields[2])
    return 0


def _remove_throttle(group):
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


# ---------------------------------------------------------------- the run

# A guard between bwrap and the command: it refuses to run outside a new PID namespace.
_PID_CHECK = ('[ "$(readlink /proc/self/ns/pid)" = "$0" ] && '
              '{ echo "simboard: no PID namespace" >&2; exit 97; }; ')
_GUARD = _PID_CHECK + 'exec "$@"'
# The same, but after a run that ends without a restart the board stays up a while, as a real
# one does, until the other processes (an install UI) have ended: at most $1 times 50 ms.
# The shell's own glob counts the processes: /proc lists the init, this shell, others.
_GUARD_LINGER = (_PID_CHECK + 'limit=$1; shift; "$@"; status=$?; ticks=0; '
                 'while set -- /proc/[0-9]*; [ $# -gt 2 ] && [ $ticks -lt "$limit" ]; do '
                 'sleep 0.05; ticks=$((ticks + 1)); done; exit $status')


def _command(board, work, args, *, fwinst, files, env, preload, emulator, emmc_device,
             status_fd, program):
    cmd = [BWRAP, *_namespace_args(), "--json-status-fd", str(status_fd), *_base_root(),
           "--proc", "/proc", "--dev", "/dev",
           "--bind", str(work / "tmp"), "/tmp",
           "--bind", str(work / "sys"), "/sys"]
    if board.vendor_fw:
        cmd += ["--bind", str(work / "vendor_av_fw"), "/vendor/av_fw"]
    if board.usb:
        cmd += ["--bind", str(work / "usb"), "/mnt/usb"]
    if emmc_device:
        cmd += ["--dev-bind", emmc_device, "/dev/mmcblk0"]
    else:
        cmd += ["--bind", str(work / "emmc.img"), "/dev/mmcblk0"]
    if board.boot_partitions:
        cmd += ["--bind", str(work / "boot0"), "/dev/mmcblk0boot0",
                "--bind", str(work / "boot1"), "/dev/mmcblk0boot1"]
    for node in sorted(p for p in (work / "dev").rglob("*") if p.is_file()):
        cmd += ["--bind", str(node), "/dev/" + str(node.relative_to(work / "dev"))]

    for inside in board.read_only:
        if inside.startswith("/sys/"):
            host = work / "sys" / inside[len("/sys/"):]
        elif inside.startswith("/dev/mmcblk0boot"):
            host = work / ("boot" + inside[len("/dev/mmcblk0boot"):])
        else:
            raise ValueError(f"read_only: {inside} is no boot partition or sysfs node")
        cmd += ["--ro-bind", str(host), inside]

    corrected = bmapfix.board_module()
    if corrected:
        cmd += ["--ro-bind", str(corrected), str(bmapfix.installed_module())]

    cmd += ["--ro-bind", str(Path(fwinst).resolve()), "/opt/fwinst/fwinst"]
    preloaded = []
    model_env = {}
    if board.storage_model:
        model = model_library()
        cmd += ["--ro-bind", str(model), MODEL_IN_SANDBOX,
                "--bind", str(work / "card"), CARD_IN_SANDBOX]
        preloaded.append(MODEL_IN_SANDBOX)
        model_env = {"EMMC_MODEL_WP": f"{CARD_IN_SANDBOX}/wp",
                     "EMMC_MODEL_REFUSED": f"{CARD_IN_SANDBOX}/refused.jsonl"}
        if board.ext_csd is not None:
            model_env["EMMC_MODEL_EXT_CSD"] = f"{CARD_IN_SANDBOX}/ext_csd"
        if board.journal:
            cmd += ["--bind", str(work / JOURNAL_NAME), JOURNAL_IN_SANDBOX]
            ranges = (journal_ranges(work / "start" / "emmc.img", *board.journal_tables)
                      if board.journal_data is None else board.journal_data)
            model_env.update({"EMMC_MODEL_STORAGE_JOURNAL": JOURNAL_IN_SANDBOX,
                              "EMMC_MODEL_STORAGE_COUNTER": f"{CARD_IN_SANDBOX}/journal-count",
                              "EMMC_MODEL_JOURNAL_DATA": ranges_env(ranges)})
    for n, lib in enumerate(preload):
        if board.storage_model and Path(lib).resolve() == model_library():
            continue  # the board's own model is already there
        inside = f"/opt/fwinst/preload/{n}/{Path(lib).name}"
        cmd += ["--ro-bind", str(Path(lib).resolve()), inside]
        preloaded.append(inside)
    for inside, host in files.items():
        cmd += ["--ro-bind", str(Path(host).resolve()), inside]

    environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                   "HOME": "/root", "TERM": "linux", "LANG": "C.UTF-8"}
    if preloaded:
        environment["LD_PRELOAD"] = ":".join(preloaded)
    environment.update(model_env)
    environment.update(env)
    cmd += ["--clearenv"]
    for key, value in environment.items():
        cmd += ["--setenv", key, value]
    guard = [_GUARD, _namespace("pid")]
    if board.linger > 0:
        guard = [_GUARD_LINGER, _namespace("pid"), str(max(1, round(board.linger / 0.05)))]
    cmd += ["--chdir", "/opt/fwinst", "--", "/bin/sh", "-c", *guard,
            *(program or [*emulator, "./fwinst"]), *args]
    return cmd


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


def _text(path):
    try:
        return Path(path).read_bytes().decode(errors="replace")
    except OSError:
        return None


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
    probe()
    fwinst = fwinst or os.environ.get("FWINST") or "build/fwinst"
    if not os.access(fwinst, os.X_OK):
        raise SandboxError(f"no installer at {fwinst}")
    if board.storage_model:
        model_library()
    work = start_again(board, work) if again else lay_out(board, work)
    _start_records(board, work)
    emulator = [emulator] if isinstance(emulator, str) else list(emulator)

    if board.emmc_write_bps is not None and not board.loop:
        raise SandboxError("emmc_write_bps needs the eMMC as a loop device (loop=True)")
    device = _attach_loop(work / "emmc.img", board.loop_direct_io) if board.loop else None
    group = None
    try:
        throttle = None
        if board.emmc_write_bps is not None:
            group, throttle = _make_throttle(device, board.emmc_write_bps)
        if device:
            for rel, content in _block_queue_files(device).items():
                _write(work / "sys" / rel, content)
        status_read, status_write = os.pipe()
        cmd = _command(board, work, list(args), fwinst=fwinst, files=files or {}, env=env or {},
                       preload=list(preload), emulator=emulator, emmc_device=device,
                       status_fd=status_write, program=program)
        result = _execute(cmd, work, board, status_read, status_write, live=live,
                          progress_reader=progress_reader, on_progress=on_progress,
                          sample_memory=sample_memory, timeout=timeout, cgroup=group)
        if group:
            result.throttle = throttle
            result.throttled_bytes = _throttled_bytes(group, throttle)
        return result
    finally:
        try:
            if group:
                _remove_throttle(group)
        finally:
            if device:
                _detach_loop(device)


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
            if started_status.get("pid-namespace") == _namespace_id("pid"):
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
        log=_text(work / "tmp" / "install.log"),
        usb_log=_text(usb / "install.log") if usb else None,
        usb_fail_log=_text(usb / "install_fail.log") if usb else None,
        progress=progress, fwinst_pid=command_pid[0], peak_kib=peak[0], seconds=seconds,
        refused=read_jsonl(work / "card" / "refused.jsonl"),
        journal=read_jsonl(work / JOURNAL_NAME) if board.journal else None,
        write_protect=read_protection(work / "card" / "wp"),
        start=work / "start" if board.journal else None)
