"""The report of a run on the board (simboard run, simboard vm): the result, what was written
where, the log on the stick; and the progress pipe's lines as they arrive."""

import os
import sys

import simboard
from simboard.packages import BMAP, BOOT_CODE, member_head, member_of


def human(size):
    for unit, step in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= step:
            return f"{size / step:.1f} {unit}"
    return f"{size} B"


def show_ranges(ranges, limit=12):
    lines = [f"      {start:#012x} - {end:#012x}  {human(end - start)}" for start, end in ranges]
    if len(lines) > limit:
        lines = lines[:limit] + [f"      ... {len(ranges) - limit} more"]
    return "\n".join(lines)


def report(result, board, image, tools, work, keep, show_log=False):
    out = []
    if result.timed_out:
        out.append("result:   stopped after the time limit")
    elif result.restarted:
        out.append("result:   restarted (the board rebooted after the install)")
    elif result.failed:
        out.append("result:   failed (exit status 255)")
    else:
        out.append(f"result:   ended with status {result.status}, no restart")
    out.append(f"time:     {result.seconds:.1f} s")

    old = board.emmc_pattern or b"\x00"
    changed = simboard.changed_ranges(old, result.emmc)
    size = result.emmc.stat().st_size
    out.append(f"eMMC:     {human(sum(e - s for s, e in changed))} changed in "
               f"{len(changed)} ranges" + (":" if changed else ""))
    if changed:
        out.append(show_ranges(changed))
    if size != board.emmc_size:
        out.append(f"      the eMMC file is now {human(size)} (was {human(board.emmc_size)}): "
                   "a program the eMMC model does not reach (a static one) changed it")
    bmap = member_of(tools, BMAP)
    if bmap is not None:
        bmap_file = work / "package-install.bmap"
        bmap_file.write_bytes(bmap)
        ranges = simboard.mapped_ranges(bmap_file)
        exact = sum(1 for r in ranges if simboard.ranges_equal(image, result.emmc, r))
        out.append(f"          {exact} of {len(ranges)} block map ranges hold the image's bytes")
    # A boot code larger than the partition cannot be in it: no more of it is read.
    bootcode = member_head(tools, BOOT_CODE, board.boot_size + 1)
    for name, path in (("boot0", result.boot0), ("boot1", result.boot1)):
        written = simboard.changed_ranges(board.boot_pattern or b"\x00", path)
        total = sum(e - s for s, e in written)
        where = f" at {written[0][0]:#x}-{written[-1][1]:#x}" if written else ""
        line = f"{name}:    {total} bytes changed{where}"
        if bootcode and bootcode[0]:
            size, head = bootcode
            with open(path, "rb") as part:
                holds = size <= board.boot_size and part.read(len(head)) == head
            line += (", starts with" if holds else ", does not start with") + \
                f" {BOOT_CODE} ({size} bytes)"
        out.append(line)
    guards = [result.sys / (simboard.sandbox.FORCE_RO_NODE % n) for n in (0, 1)]
    if all(guard.is_file() for guard in guards):
        states = [guard.read_text().strip() for guard in guards]
        out.append(f"guards:   force_ro of boot0 {states[0]}, of boot1 {states[1]}")
    if result.write_protect:
        out.append("wp:       " + ", ".join(f"group {g} {kind}"
                                            for g, kind in sorted(result.write_protect.items())))
    out.extend(refusal_report(result.refused))
    if result.journal is not None:
        out.append(f"journal:  {len(result.journal)} records in "
                   + (str(result.work / "storage-journal.jsonl") if keep
                      else "storage-journal.jsonl (use --work to keep it)"))
    out.extend(factory_report(result.emmc))
    if result.usb is None:
        out.append("stick:    none at /mnt/usb")
    else:
        names = sorted(p.name for p in result.usb.iterdir())
        out.append("stick:    " + (", ".join(names) if names else "nothing copied"))
    if result.progress:
        out.append(f"progress: {len(result.progress)} messages in /tmp/progress, "
                   f"last {result.progress[-1]!r}")
    log = result.usb_log if result.usb_log is not None else result.usb_fail_log
    if log is not None:
        name = "install.log" if result.usb_log is not None else "install_fail.log"
        where = f", {result.usb / name}" if keep else ""
        out.append(f"log:      /mnt/usb/{name} ({len(log)} bytes{where})")
        if show_log:
            print("-" * 72 + f"\n/mnt/usb/{name}:\n")
            print(log.replace("\r\n", "\n").rstrip("\n"))
    if keep:
        out.append(f"files:    {work / 'board'}")
    print("\n" + "-" * 72)
    print("\n".join(out))


def refusal_report(refused, limit=12):
    """A line for each write the eMMC refused or cut."""
    if not refused:
        return ["refused:  no write"]
    lines = [f"refused:  {len(refused)} writes"]
    for item in refused[:limit]:
        lines.append(f"      {item['dev']} at {item['off']:#x}, {item['len']} bytes "
                     f"({item['done']} taken): {os.strerror(item['errno'])}, {item['reason']} "
                     f"[{item['prog']}]")
    if len(refused) > limit:
        lines.append(f"      ... {len(refused) - limit} more")
    return lines


def factory_report(emmc):
    """Both copies of the eMMC's "factory" partition and the files of the newest."""
    try:
        copies = simboard.factory.read_copies(emmc)
    except (ValueError, OSError):
        return []
    newest = simboard.factory.newest(copies)
    lines = []
    for copy in copies:
        state = (f"seq {copy.seq}, archive {copy.tarsize} bytes" if copy.valid
                 else "no valid copy")
        lines.append(f"factory:  copy {copy.index}: {state}" +
                     ("  (newest)" if copy.index == newest else ""))
    if newest != simboard.factory.NO_COPY:
        try:
            names = sorted(simboard.factory.contents(copies[newest]))
        except simboard.factory.TreeError as err:
            names = [f"(not readable: {err})"]
        shown = ", ".join(names[:16]) + (f", ... {len(names) - 16} more" if len(names) > 16 else "")
        lines.append(f"          files: {shown}")
    return lines


_shown = [-1]


def show_progress(line):
    """Shows what the progress pipe carries, the image write in steps of 10%."""
    if line.startswith("PROGRESS "):
        percent = int(line.split()[1])
        if percent // 10 > _shown[0] // 10 or (percent == 100 and _shown[0] != 100):
            _shown[0] = percent
            sys.stderr.write(f"\033[1m[board] image write {percent:>3}%\033[m\n")
    else:
        sys.stderr.write(f"\033[1m[board] progress pipe: {line}\033[m\n")
    sys.stderr.flush()
