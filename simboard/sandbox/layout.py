"""The board's parts as host files under its work directory: the eMMC, the boot partitions,
sysfs, the device nodes, /tmp and the card's state; a board started again; the records a run
starts with."""

import os
import shutil
import stat
from pathlib import Path

from .. import factory, sparse
from ..card import (BOOT_SIZE_UNIT, DEVICE_FILES, board_ext_csd, clear_power_on,
                    write_protection)
from .records import (CHAR_DEVICE, DIRECTORY, DISPLAYS, FAMILY_NODE, FIFO, FORCE_RO_NODE,
                      JOURNAL_NAME, LIFE_TIME_NODE, MIB, SandboxError)

def write_file(path, content):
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
            write_file(work / "sys" / rel, content)

    for node in DISPLAYS[board.display]:
        write_file(work / "dev" / node, b"")
    if board.tee is CHAR_DEVICE:
        try:
            os.mknod(work / "dev" / "tee0", stat.S_IFCHR | 0o600, os.makedev(0, 0))
        except PermissionError as err:
            raise SandboxError(f"a character device at /dev/tee0: {err}") from None
    elif board.tee is not None:
        write_file(work / "dev" / "tee0", board.tee)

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
            write_file(path, content)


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
            write_file(work / "sys" / (FORCE_RO_NODE % n), _guard(board, n))
    (work / "card").mkdir(exist_ok=True)
    clear_power_on(work / "card" / "wp")
    return work


def start_records(board, work):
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
    for name in DEVICE_FILES.values():
        sparse.copy(work / name, start / name)
