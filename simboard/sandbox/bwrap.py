"""The bwrap command line of a run: the board's parts bound where the board has them, the eMMC
model preloaded into every program, the environment, and the guard that refuses to run the
command outside a new PID namespace."""

import os
import sys
from pathlib import Path

from .. import bmapfix
from ..card import journal_ranges, ranges_env
from . import namespaces
from .records import JOURNAL_NAME, SandboxError

# Where the board's own parts appear in the sandbox.
MODEL_IN_SANDBOX = "/opt/simboard/lib/libemmc_model.so"
CARD_IN_SANDBOX = "/opt/simboard/card"
JOURNAL_IN_SANDBOX = "/opt/simboard/storage-journal.jsonl"
REPO = Path(__file__).resolve().parents[2]
# The environment the board's installer starts with.
ENVIRONMENT = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "HOME": "/root", "TERM": "linux", "LANG": "C.UTF-8"}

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


def command(board, work, args, *, fwinst, files, env, preload, emulator, emmc_device,
            status_fd, program):
    cmd = [namespaces.BWRAP, *namespaces.namespace_args(), "--json-status-fd", str(status_fd),
           *namespaces.base_root(), "--proc", "/proc", "--dev", "/dev",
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
    nodes = (p for p in (work / "dev").rglob("*") if p.is_file() or p.is_char_device())
    for node in sorted(nodes):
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

    environment = dict(ENVIRONMENT)
    if preloaded:
        environment["LD_PRELOAD"] = ":".join(preloaded)
    environment.update(model_env)
    environment.update(env)
    cmd += ["--clearenv"]
    for key, value in environment.items():
        cmd += ["--setenv", key, value]
    guard = [_GUARD, namespaces.namespace("pid")]
    if board.linger > 0:
        guard = [_GUARD_LINGER, namespaces.namespace("pid"),
                 str(max(1, round(board.linger / 0.05)))]
    cmd += ["--chdir", "/opt/fwinst", "--", "/bin/sh", "-c", *guard,
            *(program or [*emulator, "./fwinst"]), *args]
    return cmd
