"""What the virtual board boots: Debian's armhf kernel, its device tree with the eMMC as
mmc0, and an initramfs of our own: busybox, the mmc host and FAT modules, the installer
environment's tools from Debian's armhf packages, the init script. A second archive per
run (appended, the kernel unpacks both) brings the installer, the package and the board's
settings."""

import compileall
import fcntl
import hashlib
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from .. import bmapfix
from . import cpio, setup

# The Debian kernel's device tree of the machine; its eMMC and SD controllers.
DTB_NAME = "aspeed-ast2600-evb.dtb"
EMMC_NODE = "/ahb/apb/sdc@1e750000/sdhci@1e750100"
SD_NODE = "/ahb/apb/sdc@1e740000/sdhci@1e740100"
SD_SUPPLIES = ("vmmc-supply", "vqmmc-supply")
MODULES = ("drivers/mmc/host/sdhci", "drivers/mmc/host/sdhci-pltfm",
           "drivers/mmc/host/sdhci-of-aspeed", "fs/fat/fat", "fs/fat/vfat", "fs/nls/nls_cp437",
           "fs/nls/nls_ascii", "fs/nls/nls_utf8")
MODULES_IN_GUEST = "lib/modules/simboard"

# Parts of the packages the installer environment does without.
_SKIP_PREFIXES = ("usr/share/doc", "usr/share/man", "usr/share/info", "usr/share/locale",
                  "usr/share/lintian", "usr/share/perl", "usr/lib/arm-linux-gnueabihf/perl",
                  "usr/bin/perl", "usr/share/bash-completion", "var", "etc/dpkg",
                  "usr/share/dpkg", "usr/bin/dpkg", "usr/sbin/dpkg")
_SKIP_PYTHON = ("test", "idlelib", "tkinter", "ensurepip", "lib2to3", "pydoc_data",
                "turtledemo", "unittest", "distutils", "sqlite3", "config-")

CONSOLE_MARK = "simboard-vm:"
STARTS = f"{CONSOLE_MARK} fwinst starts"
ENDED = f"{CONSOLE_MARK} fwinst ended with status "
FORCE_RO = f"{CONSOLE_MARK} force_ro "
PROGRESS = f"{CONSOLE_MARK} progress "
CANNOT = f"{CONSOLE_MARK} cannot start: "
# The guard watcher's clock: a pipe it holds open and nobody writes.
TICK = "/opt/simboard/tick"

INIT = r"""#!/bin/busybox sh
# The virtual board's init: the board's devices and mounts, then fwinst once.
/bin/busybox mkdir -p /proc /sys /dev /tmp /mnt/usb /vendor/av_fw
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
/bin/busybox mount -t devtmpfs devtmpfs /dev
/bin/busybox --install -s
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t tmpfs tmpfs /tmp
mount -t tmpfs vendor /vendor/av_fw
. /opt/simboard/board.sh

cannot() {
    echo "@MARK@ cannot start: $*"
    ls /dev/mmc* 2>&1
    dmesg | grep -i mmc
    reboot -f
}

for module in @MODULES@; do
    insmod "/@MODULES_DIR@/$module.ko" || cannot "insmod $module"
done
waited=0
for node in /dev/mmcblk0boot1 $STICK_DEVICE; do
    while [ ! -b "$node" ]; do
        [ "$waited" -lt 300 ] || cannot "no $node"
        sleep 0.1
        waited=$((waited + 1))
    done
done
if [ -n "$STICK_DEVICE" ]; then
    # The node comes before the card has answered every probe: a few tries.
    tries=0
    until mount -t vfat -o sync "$STICK_DEVICE" /mnt/usb 2>/dev/null; do
        tries=$((tries + 1))
        [ "$tries" -lt 50 ] || cannot "the stick does not mount"
        sleep 0.1
    done
fi
if [ -n "$FAMILY" ]; then
    printf '%s\n' "$FAMILY" > /opt/simboard/family
    mount --bind /opt/simboard/family /sys/devices/soc0/family || cannot "family"
fi
for n in 0 1; do
    echo "$FORCE_RO_START" | cut -d, -f$((n + 1)) > /sys/block/mmcblk0boot$n/force_ro
done
# A restart ends the board before anything can read the guards: a watcher shows each change
# (a sample every 50 ms, waiting on a pipe nobody writes: no process per sample).
mkfifo @TICK@
(
    exec 8<> @TICK@
    last=
    while :; do
        read guard0 < /sys/block/mmcblk0boot0/force_ro
        read guard1 < /sys/block/mmcblk0boot1/force_ro
        if [ "$guard0 $guard1" != "$last" ]; then
            echo "@MARK@ force_ro boot0 $guard0"
            echo "@MARK@ force_ro boot1 $guard1"
            last="$guard0 $guard1"
        fi
        read -t 0.05 tick <&8
    done
) &
watcher=$!
reader=
if [ "$PROGRESS_READER" = 1 ]; then
    (
        while [ ! -p /tmp/progress ]; do sleep 0.05; done
        while IFS= read -r line; do
            [ "$line" = "@MARK@ end" ] && break
            echo "@MARK@ progress $line"
        done <> /tmp/progress
    ) &
    reader=$!
fi
sync
echo "@MARK@ ready"
echo "@MARK@ fwinst starts"
cd /opt/fwinst
eval "set -- $FWINST_ARGS"
eval "env -i $FWINST_ENV ./fwinst \"\$@\""
status=$?
if [ -n "$reader" ]; then
    # The reader shows every line before this one, then ends.
    if [ -p /tmp/progress ]; then echo "@MARK@ end" > /tmp/progress; else kill $reader; fi
    wait $reader
fi
kill $watcher
wait $watcher 2>/dev/null
echo "@MARK@ fwinst ended with status $status"
for n in 0 1; do
    echo "@MARK@ force_ro boot$n $(cat /sys/block/mmcblk0boot$n/force_ro)"
done
sleep "$LINGER"
sync
[ -n "$STICK_DEVICE" ] && umount /mnt/usb
reboot -f
"""


class GuestError(setup.VmError):
    """The virtual board's files cannot be made."""


def kernel_version(cache=setup.CACHE):
    found = sorted((cache / "kernel" / "boot").glob("vmlinuz-*"))
    if not found:
        raise GuestError(f"no kernel in {cache / 'kernel'}: run scripts/vm-setup")
    return found[-1].name.removeprefix("vmlinuz-")


def kernel(cache=setup.CACHE):
    return cache / "kernel" / "boot" / f"vmlinuz-{kernel_version(cache)}"


def device_tree(cache=setup.CACHE):
    """The machine's device tree with aliases mmc0 (the eMMC) and mmc1 (the SD slot)."""
    out = cache / "board.dtb"
    source = cache / "kernel" / "usr" / "lib" / f"linux-image-{kernel_version(cache)}" / DTB_NAME
    if out.is_file() and out.stat().st_mtime >= source.stat().st_mtime:
        return out
    with open(cache / ".device-tree.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)   # boards started side by side make it once
        if not (out.is_file() and out.stat().st_mtime >= source.stat().st_mtime):
            _write_device_tree(source, out)
    return out


def _write_device_tree(source, out):
    data = source.read_bytes()
    work = out.with_suffix(".new")
    work.write_bytes(data)
    for alias, node in (("mmc0", EMMC_NODE), ("mmc1", SD_NODE)):
        done = subprocess.run(["fdtput", "-p", "-t", "s", str(work), "/aliases", alias, node],
                              capture_output=True, text=True)
        check = subprocess.run(["fdtget", str(work), node, "compatible"], capture_output=True)
        if done.returncode or check.returncode:
            raise GuestError(f"{source}: no node {node} for {alias}: {done.stderr.strip()}")
    # The SD slot's supplies are GPIO regulators the board model does not drive: without
    # them the slot probes at once.
    for supply in SD_SUPPLIES:
        subprocess.run(["fdtput", "-d", str(work), SD_NODE, supply], capture_output=True)
    work.replace(out)


def _skip(rel):
    if rel.startswith(_SKIP_PREFIXES):
        return True
    parts = rel.split("/")
    if len(parts) >= 4 and parts[:2] == ["usr", "lib"] and parts[2].startswith("python3."):
        return parts[3].startswith(_SKIP_PYTHON)
    return False


def _python_dir(root):
    found = sorted((root / "usr" / "lib").glob("python3.*"))
    return found[-1] if found else None


def _compile(root):
    """Byte-compiles the guest's Python modules with the host's Python when both are the
    same version (an emulated interpreter starts bmaptool three times faster)."""
    stdlib = _python_dir(root)
    if stdlib is None or stdlib.name != f"python{sys.version_info[0]}.{sys.version_info[1]}":
        return
    for where in (stdlib, root / "usr" / "lib" / "python3" / "dist-packages"):
        if where.is_dir():
            compileall.compile_dir(str(where), quiet=1, workers=2,
                                   rx=re.compile(r"/(test|idlelib|tkinter)/"))


def _bmaptool_module(root):
    """The guest's BmapCopy module, corrected as the sandbox's is when it is the host's
    faulty release: (path in guest, text) or None."""
    found = sorted(root.glob("usr/lib/python3/dist-packages/bmaptools/BmapCopy.py"))
    if not found:
        raise GuestError("the armhf userland has no bmaptools/BmapCopy.py")
    text = found[0].read_text()
    try:
        host = bmapfix.installed_module()
    except (OSError, subprocess.CalledProcessError):
        return None
    if host.read_text() != text or not bmapfix.needs_correction():
        return None
    return str(found[0].relative_to(root)), text + bmapfix.OVERRIDE


def base_initramfs(cache=setup.CACHE):
    """The archive of everything but the run's own files, made once per set of packages."""
    stamp_text = ((cache / "kernel" / ".packages").read_text() +
                  (cache / "userland" / ".packages").read_text() + INIT + repr(MODULES) + TICK)
    stamp = hashlib.sha256(stamp_text.encode()).hexdigest()[:16]
    out = cache / f"initramfs-{stamp}.cpio"
    if out.is_file():
        return out
    with open(cache / ".initramfs.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)   # boards started side by side make it once
        if not out.is_file():
            for old in cache.glob("initramfs-*.cpio"):
                old.unlink()
            _write_base(cache, out)
    return out


def _write_base(cache, out):
    root = cache / "userland"
    _compile(root)
    corrected = _bmaptool_module(root)
    modules = cache / "kernel" / "lib" / "modules" / kernel_version(cache) / "kernel"
    names = " ".join(Path(m).name for m in MODULES)
    init = (INIT.replace("@MARK@", CONSOLE_MARK).replace("@MODULES@", names)
            .replace("@MODULES_DIR@", MODULES_IN_GUEST).replace("@TICK@", TICK))
    work = out.with_suffix(".new")
    with open(work, "wb") as stream:
        archive = cpio.Writer(stream)
        skip = _skip if corrected is None else (lambda rel: _skip(rel) or rel == corrected[0])
        archive.tree(root, skip=skip)
        if corrected:
            archive.file(corrected[0], corrected[1].encode())
        for module in MODULES:
            path = modules / f"{module}.ko"
            if not path.is_file():
                raise GuestError(f"no module {path}")
            archive.file(f"{MODULES_IN_GUEST}/{path.name}", path.read_bytes())
        archive.file("init", init.encode(), 0o755)
        archive.directory("root", 0o700)
        archive.close()
    work.replace(out)


def board_script(*, family, args, env, stick, force_ro, progress_reader, linger):
    """/opt/simboard/board.sh: the run's settings for the init script."""
    values = {
        "FAMILY": (family or "").rstrip("\n"),
        "FWINST_ARGS": " ".join(shlex.quote(a) for a in args),
        "FWINST_ENV": " ".join(shlex.quote(f"{k}={v}") for k, v in env.items()),
        "STICK_DEVICE": "/dev/mmcblk1" if stick else "",
        "FORCE_RO_START": ",".join(v.strip() for v in force_ro),
        "PROGRESS_READER": "1" if progress_reader else "0",
        "LINGER": str(linger),
    }
    return "".join(f"{key}={shlex.quote(value)}\n" for key, value in values.items())


def run_initramfs(out, base, *, fwinst, files, script):
    """The run's initramfs at `out`: the base archive, then one with the installer, the
    package files ({path in guest: host path}) and board.sh."""
    with open(out, "wb") as stream:
        with open(base, "rb") as source:
            shutil.copyfileobj(source, stream, 1 << 20)
        archive = cpio.Writer(stream)
        archive.file("opt/fwinst/fwinst", Path(fwinst).read_bytes(), 0o755)
        for inside, host in files.items():
            archive.file(inside, Path(host).read_bytes())
        archive.file("opt/simboard/board.sh", script.encode())
        archive.close()
    return out


def is_arm_static(path):
    """True when `path` is a 32-bit ARM ELF executable without an interpreter."""
    with open(path, "rb") as elf:
        head = elf.read(52)
        if len(head) < 52 or head[:4] != b"\x7fELF" or head[4] != 1 or head[18:20] != b"\x28\x00":
            return False
        phoff = int.from_bytes(head[28:32], "little")
        phentsize = int.from_bytes(head[42:44], "little")
        phnum = int.from_bytes(head[44:46], "little")
        for n in range(phnum):
            elf.seek(phoff + n * phentsize)
            if int.from_bytes(elf.read(4), "little") == 3:   # PT_INTERP
                return False
    return True

