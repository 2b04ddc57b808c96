"""One install on the virtual board: the card's backing file made from a simboard.Board
(boot0, boot1, then the user area, a power of two in all), a FAT stick in the SD slot,
QEMU run to its end, then the card and the stick read back into the files a sandbox run
leaves (WORK/emmc.img, boot0, boot1, usb/), so the report of `simboard run` reads them."""

import os
import shutil
import subprocess
from pathlib import Path

from .. import sandbox, sparse
from ..sandbox import bwrap
from . import guest, qemu, setup

STICK_SIZE = 64 * sandbox.MIB
DEFAULT_TIMEOUT = 900


VmError = setup.VmError


def card_size(emmc_size, boot_size):
    """Bytes of the backing file: the smallest power of two holding both boot partitions and
    a user area of at least `emmc_size`."""
    need = emmc_size + 2 * boot_size
    return 1 << (need - 1).bit_length()


def user_area(emmc_size, boot_size):
    """The user area the emulated card gets for these sizes."""
    return card_size(emmc_size, boot_size) - 2 * boot_size


def assemble_card(work, boot_size, user_size):
    """WORK/card.img from WORK/boot0, boot1 and emmc.img."""
    card = work / "card.img"
    sparse.create(card, 2 * boot_size + user_size)
    sparse.copy_range(work / "boot0", card, 0, 0, boot_size)
    sparse.copy_range(work / "boot1", card, 0, boot_size, boot_size)
    sparse.copy_range(work / "emmc.img", card, 0, 2 * boot_size, user_size)
    return card


def split_card(work, boot_size, user_size):
    """WORK/boot0, boot1 and emmc.img from WORK/card.img, each a sparse file."""
    card = work / "card.img"
    for name, offset, length in (("boot0", 0, boot_size), ("boot1", boot_size, boot_size),
                                 ("emmc.img", 2 * boot_size, user_size)):
        sparse.create(work / name, length)
        sparse.copy_range(card, work / name, offset, 0, length)


def make_stick(path):
    sparse.create(path, STICK_SIZE)
    done = subprocess.run(["mkfs.vfat", "-n", "STICK", str(path)], capture_output=True,
                          text=True)
    if done.returncode:
        raise VmError(f"mkfs.vfat: {done.stderr.strip()}")


def read_stick(stick, into):
    """The stick's files, copied into the directory `into`."""
    into.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    listing = subprocess.run(["mdir", "-b", "-i", str(stick), "::/"], capture_output=True,
                             text=True, env=env)
    if not listing.stdout.strip():
        return
    subprocess.run(["mcopy", "-s", "-n", "-i", str(stick), "::/*", str(into)],
                   capture_output=True, env=env)


def check_ready(fwinst):
    """Refuses when QEMU, the set-up or a 32-bit ARM static installer is missing."""
    if not setup.host_ready():
        raise VmError(f"no QEMU {setup.QEMU_MAJOR} ({setup.QEMU}) or one of "
                      f"{', '.join(setup.HOST_TOOLS)}: run scripts/vm-setup")
    if not (fwinst and os.path.isfile(fwinst)):
        raise VmError(f"no installer at {fwinst} (build the armhf-test preset)")
    if not guest.is_arm_static(fwinst):
        raise VmError(f"{fwinst} is no 32-bit ARM static executable (the armhf-test build)")


def lay_out(board, work):
    """The board's devices under `work` as a run finds them (emmc.img with the card's whole
    user area, boot0, boot1)."""
    board.emmc_size = user_area(board.emmc_size, board.boot_size)
    return sandbox.lay_out(board, work)


def prepare(board, work, *, fwinst, args, files, env=None, progress_reader=True):
    """Lays the board out under `work` and makes the card, the stick and the initramfs.
    Returns the QEMU command."""
    check_ready(fwinst)
    work = lay_out(board, work)
    assemble_card(work, board.boot_size, board.emmc_size)
    stick = None
    if board.usb:
        stick = work / "stick.img"
        make_stick(stick)
    force_ro = board.force_ro if isinstance(board.force_ro, tuple) else (board.force_ro,) * 2
    script = guest.board_script(family=board.family, args=args,
                                env={**bwrap.ENVIRONMENT, **(env or {})}, stick=bool(stick),
                                force_ro=force_ro, progress_reader=progress_reader, linger=0)
    base = guest.base_initramfs()
    dtb = guest.device_tree()
    kernel = guest.kernel()
    initrd = guest.run_initramfs(work / "initrd.cpio", base, fwinst=fwinst, files=files,
                                 script=script)
    return qemu.command(kernel=kernel, dtb=dtb, initrd=initrd, card=work / "card.img",
                        boot_size=board.boot_size, stick=stick)


def finish(board, work, process, on_progress=None):
    """Reads the card and the stick back and makes a sandbox.Result of the run."""
    (work / "initrd.cpio").unlink(missing_ok=True)
    split_card(work, board.boot_size, board.emmc_size)
    (work / "card.img").unlink(missing_ok=True)
    usb = None
    if board.usb:
        usb = work / "usb"
        shutil.rmtree(usb, ignore_errors=True)
        read_stick(work / "stick.img", usb)
        (work / "stick.img").unlink(missing_ok=True)
    (work / "console.txt").write_text(process.console)
    lines = process.lines
    started = guest.STARTS in lines
    ended = [line for line in lines if line.startswith(guest.ENDED)]
    status = int(ended[-1][len(guest.ENDED):]) if ended else None
    # The guards as last shown: at the end of fwinst, or by the watcher before a restart.
    for n, value in guards(lines).items():
        node = work / "sys" / (sandbox.FORCE_RO_NODE % n)
        node.parent.mkdir(parents=True, exist_ok=True)
        node.write_text(value + "\n")
    cannot = [line for line in lines if line.startswith(guest.CANNOT)]
    if cannot:
        raise VmError(f"the virtual board did not start fwinst: {cannot[-1][len(guest.CANNOT):]}")
    restarted = (started and not ended and process.status == 0 and not process.timed_out
                 and process.cut_at is None and any(qemu.RESTARTING in line for line in lines))
    progress = [line[len(guest.PROGRESS):] for line in lines if line.startswith(guest.PROGRESS)]
    if on_progress:
        for line in progress:
            on_progress(line)
    return sandbox.Result(
        status=sandbox.RESTART_STATUS if restarted else status,
        restarted=restarted, failed=status == sandbox.FAIL_STATUS,
        timed_out=process.timed_out, console=process.console, work=work, tmp=work / "tmp",
        usb=usb, emmc=work / "emmc.img", boot0=work / "boot0", boot1=work / "boot1",
        sys=work / "sys", log=None,
        usb_log=sandbox.file_text(usb / "install.log") if usb else None,
        usb_fail_log=sandbox.file_text(usb / "install_fail.log") if usb else None,
        progress=progress, peak_kib=None, seconds=process.seconds)


def guards(lines):
    """{boot partition: force_ro} as the console last showed them. A watcher's line may
    follow a progress line's carriage return: the mark is looked for anywhere in a line."""
    found = {}
    for line in lines:
        at = line.find(guest.FORCE_RO)
        if at >= 0:
            words = line[at + len(guest.FORCE_RO):].split()
            if len(words) == 2 and words[0] in ("boot0", "boot1") and words[1] in ("0", "1"):
                found[int(words[0][4])] = words[1]
    return found


def run(board, work, args, *, fwinst, files, env=None, live=False, timeout=DEFAULT_TIMEOUT,
        cut=None, on_progress=None, sample=0.1):
    """A whole install on the virtual board; returns (sandbox.Result, qemu.Process).
    `cut`, `sample`: see qemu.run()."""
    work = Path(work)
    cmd = prepare(board, work, fwinst=fwinst, args=args, files=files, env=env)
    process = qemu.run(cmd, timeout=timeout, live=live, cut=cut, sample=sample)
    return finish(board, work, process, on_progress), process
