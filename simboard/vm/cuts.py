"""simboard vm --cut N: real power cuts on the virtual board. A first run of the install
shows on its console when each phase begins and ends (the image write, each boot partition,
each factory flush); N more runs of the same install are ended (QEMU killed) at moments
spread over those phases, each relative to its phase's first console line. Each card is then
judged as the power-cut explorer judges its states: the copy the next boot selects holds a
whole tree the board had or the install wrote (not asked inside the image-write window, which
the installer cannot close), and one boot partition holds a whole boot code. Here the guest
kernel's own page cache decides what a cut loses."""

import copy
import json
import os
import re
import shutil
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import asdict, dataclass
from pathlib import Path

from .. import options
from ..card import device_files
from ..packages import BOOT_CODE, FACTORY_MARKER, member_of
from ..powercut import judges
from ..powercut.storage import DEVICES, Start, Store, View
from . import board as vmboard

COMMAND = "Command:"
# The console line that begins each phase.
FLUSH_START = "save to current_pp"
FLUSH = re.compile(FLUSH_START + r" = (\d+) seq_num = (-?\d+)")
IMAGE_START = COMMAND + "bmaptool copy"
IMAGE_COPYING = "bmaptool: info: copying image"
BOOT_START = "of=/dev/mmcblk0boot%d "


@dataclass
class Phase:
    name: str
    kind: str            # "image", "boot", "flush"
    pattern: str         # text of the line that begins it (its `occurrence`-th line)
    occurrence: int
    start: float         # seconds into the first run
    end: float


@dataclass
class Moment:
    phase: str
    pattern: str
    occurrence: int
    delay: float         # seconds after the phase's first line


@dataclass
class Cut:
    number: int
    phase: str
    delay: float
    seconds: float | None = None     # into the run, when QEMU was killed; None: not reached
    written: int | None = None       # bytes QEMU had written by then
    last_line: str = ""
    in_window: bool = False
    factory: str | None = None       # None: sound
    boot: str | None = None
    violation: bool = False


def _find(lines, pattern, occurrence, begin=0):
    seen = 0
    for index in range(begin, len(lines)):
        if pattern in lines[index]:
            seen += 1
            if seen == occurrence:
                return index
    return None


def _next_command(lines, index, skip_dd=False):
    """The first command line after `index` (past the dd commands of a flush)."""
    for at in range(index + 1, len(lines)):
        line = lines[at]
        if COMMAND in line and not (skip_dd and f"{COMMAND}dd " in line):
            return at
    return None


def _flush_end(lines, start):
    """The first command line after the flush whose line is `start`: past its own first
    command and the dd commands of its write."""
    return _next_command(lines, _next_command(lines, start) or start, skip_dd=True)


def phases(lines, times):
    """The phases the first run's console shows, in order."""
    found = []
    command = _find(lines, IMAGE_START, 1)
    if command is not None:
        # Its writes begin once bmaptool has started and says so.
        copying = _find(lines, IMAGE_COPYING, 1, command)
        pattern, start = (IMAGE_COPYING, copying) if copying is not None else \
            (IMAGE_START, command)
        end = _next_command(lines, start)
        found.append(Phase("image write", "image", pattern, 1, times[start],
                           times[end] if end is not None else times[-1]))
    for n in (0, 1):
        start = _find(lines, BOOT_START % n, 1)
        if start is not None:
            end = _next_command(lines, start)
            found.append(Phase(f"boot{n}", "boot", BOOT_START % n, 1, times[start],
                               times[end] if end is not None else times[-1]))
    flushes = [i for i, line in enumerate(lines) if FLUSH.search(line)]
    for k, start in enumerate(flushes, 1):
        end = _flush_end(lines, start)
        copy_index = FLUSH.search(lines[start])[1]
        found.append(Phase(f"factory flush {k} (copy {copy_index})", "flush",
                           FLUSH_START, k, times[start],
                           times[end] if end is not None else times[-1]))
    return sorted(found, key=lambda p: p.start)


def plan(found, count):
    """`count` moments. The phases take turns, the kinds alternating (the image write, a
    flush, a boot partition, the next flush, ...) so that a few cuts reach each kind; a
    phase's moments are spread over its length (as the first run took it) from its first
    line to just past its end."""
    if not found or count <= 0:
        return []
    by_kind = {kind: [p for p in found if p.kind == kind] for kind in ("image", "flush", "boot")}
    order = []
    while any(by_kind.values()):
        for kind in by_kind:
            if by_kind[kind]:
                order.append(by_kind[kind].pop(0))
    shares = {phase.name: 0 for phase in order}
    for n in range(count):
        shares[order[n % len(order)].name] += 1
    moments = []
    for phase in found:
        share = shares[phase.name]
        length = max(phase.end - phase.start, 0.05)
        for k in range(share):
            delay = length * (k + 0.5) / share * 1.1
            moments.append(Moment(phase.name, phase.pattern, phase.occurrence, round(delay, 3)))
    return moments


def trigger(moment):
    """The cut predicate of qemu.run: `delay` seconds after the phase's first line came."""
    def cut(state):
        lines, times = state["lines"], state["times"]
        at = _find(lines[:len(times)], moment.pattern, moment.occurrence)
        return at is not None and state["seconds"] >= times[at] + moment.delay
    return cut


def window_of(lines):
    """(the image write began, the first flush after it is durable) on a console."""
    began = _find(lines, IMAGE_START, 1)
    if began is None:
        return False, False
    flush = next((i for i in range(began, len(lines)) if FLUSH.search(lines[i])), None)
    return True, flush is not None and _flush_end(lines, flush) is not None


def card_view(files):
    start = Start(files)
    return start, View(start, {dev: Store() for dev in DEVICES})


def selected_tree(view):
    where, index, _, tarsize = judges.selected_copy(view)
    if where is None or index == judges.NO_COPY:
        return None
    found = judges.FactoryJudge([]).tree_of(view, where[0] + where[1] * index, tarsize,
                                            half=where[1])
    return None if isinstance(found, judges.TreeError) else found


def copy_trees(view):
    """The trees of both copies that are whole."""
    where = judges.factory_partition(view)
    trees = []
    if where is None:
        return trees
    start, half = where
    for index in (0, 1):
        valid, _, tarsize = judges.copy_header(view, start, half, index)
        if valid:
            found = judges.FactoryJudge([]).tree_of(view, start + half * index, tarsize,
                                                    half=half)
            if not isinstance(found, judges.TreeError):
                trees.append(found)
    return trees


class Judge:
    """The invariants, from the board before the run and the first run's end."""

    def __init__(self, start_files, end_files, *, factory, bootcode):
        self.start, before = card_view(start_files)
        self.factory = None
        if factory:
            board_tree = selected_tree(before)
            _, after = card_view(end_files)
            self.factory = judges.FactoryJudge([board_tree, *copy_trees(after)])
        self.boot = judges.BootJudge(self.start, bootcode or b"")

    def judge(self, files):
        start, view = card_view(files)
        try:
            factory = self.factory.judge(view) if self.factory else None
            boot = self.boot.judge(view)
        finally:
            start.close()
        return factory, boot


def _cut_run(number, moment, board, work, args, files, fwinst, env, judge, keep, timeout):
    where = work / f"cut{number}"
    shutil.rmtree(where, ignore_errors=True)
    result, process = vmboard.run(copy.deepcopy(board), where, args, fwinst=fwinst, files=files,
                                  env=env, timeout=timeout, cut=trigger(moment), sample=0.02)
    cut = Cut(number, moment.phase, moment.delay)
    lines = process.lines
    if process.cut_at:
        cut.seconds, cut.written = process.cut_at["seconds"], process.cut_at["written"]
    commands = [line for line in lines if COMMAND in line or FLUSH.search(line)]
    cut.last_line = commands[-1].split(COMMAND)[-1][:100] if commands else ""
    began, closed = window_of(lines)
    cut.in_window = began and not closed and cut.seconds is not None
    cut.factory, cut.boot = judge.judge(device_files(where))
    cut.violation = bool(cut.boot or (cut.factory and not cut.in_window))
    if not (keep and cut.violation):
        shutil.rmtree(where, ignore_errors=True)
    return cut


def series(board, work, args, files, *, fwinst, count, jobs=1, env=None, factory, bootcode,
           timeout=vmboard.DEFAULT_TIMEOUT, keep=False, live=False, say=None):
    """The first run and `count` cut runs of an install on `board` under `work`; returns the
    summary (a dict, as --json prints it)."""
    say = say or (lambda text: None)
    start_board = copy.deepcopy(board)
    first_dir = work / "first"
    shutil.rmtree(first_dir, ignore_errors=True)
    result, process = vmboard.run(board, first_dir, args, fwinst=fwinst, files=files, env=env,
                                  timeout=timeout, live=live)
    outcome = ("restarted" if result.restarted else "failed" if result.failed else
               "stopped after the time limit" if result.timed_out else
               f"ended with status {result.status}")
    found = phases(process.lines, process.line_times)
    moments = plan(found, count)
    # The board as the runs find it: a fresh layout of the same board.
    start_dir = work / "start-board"
    shutil.rmtree(start_dir, ignore_errors=True)
    vmboard.lay_out(copy.deepcopy(start_board), start_dir)
    judge = Judge(device_files(start_dir), device_files(first_dir), factory=factory,
                  bootcode=bootcode)
    try:
        end_factory, end_boot = judge.judge(device_files(first_dir))
        say(f"simboard vm: {len(moments)} cuts over {len(found)} phases, {jobs} side by side")

        def one(item):
            number, moment = item
            cut = _cut_run(number, moment, start_board, work, args, files, fwinst, env, judge,
                           keep, timeout)
            say(describe(cut))
            return cut
        with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
            cuts = list(pool.map(one, enumerate(moments, 1)))
    finally:
        judge.start.close()
        if not keep:
            shutil.rmtree(first_dir, ignore_errors=True)
        shutil.rmtree(start_dir, ignore_errors=True)
    return {
        "run": {"outcome": outcome, "restarted": result.restarted,
                "seconds": round(process.seconds, 1), "end_factory": end_factory,
                "end_boot": end_boot},
        "phases": [asdict(p) for p in found],
        "cuts": [asdict(c) for c in cuts],
        "violations": sum(c.violation for c in cuts),
        "in_window": sum(bool(c.factory) and c.in_window for c in cuts),
        "not_reached": sum(c.seconds is None for c in cuts),
    }


def run(args):
    """The command's --cut N."""

    def body(work, keep):
        setup = options.Setup(work=work, run_options={})
        image, tools = Path(args.image).resolve(), Path(args.tools).resolve()
        board, paths, files = options.package_board(args, setup, image, tools)
        say = (lambda text: None) if args.json else (lambda text: print(text, flush=True))
        say(f"simboard vm: the first run of {image.name}, its phases from the console")
        summary = series(
            board, work, [*paths, *args.extra], files, fwinst=args.fwinst, count=args.cut,
            jobs=args.jobs, env=setup.run_options.get("env"),
            factory=member_of(tools, FACTORY_MARKER) is not None,
            bootcode=member_of(tools, BOOT_CODE), timeout=args.timeout, keep=keep,
            live=not (args.quiet or args.json), say=say)
        if args.json:
            json.dump(summary, sys.stdout, indent=1)
            print()
        else:
            print(text(summary))
        run = summary["run"]
        bad = summary["violations"] or run["end_factory"] or run["end_boot"]
        return 1 if bad or not run["restarted"] else 0
    return options.in_work_directory(args, "simboard-vm-cut-", body)


def describe(cut):
    if cut.seconds is None:
        return f"cut {cut.number:>3}: {cut.phase} +{cut.delay:.2f} s: not reached, the run ended"
    verdicts = [f"factory: {cut.factory}" if cut.factory else "factory whole",
                f"boot: {cut.boot}" if cut.boot else "boot code whole"]
    where = " (in the image-write window)" if cut.in_window else ""
    mark = "  VIOLATION" if cut.violation else ""
    return (f"cut {cut.number:>3}: {cut.phase} +{cut.delay:.2f} s, at {cut.seconds:.1f} s "
            f"after {cut.last_line!r}{where}: {'; '.join(verdicts)}{mark}")


def text(summary):
    run = summary["run"]
    lines = ["", "-" * 72, f"first run: {run['outcome']} in {run['seconds']} s"]
    for phase in summary["phases"]:
        lines.append(f"phase:     {phase['name']}, {phase['start']:.1f}-{phase['end']:.1f} s")
    lines.append(f"cuts:      {len(summary['cuts'])}, {summary['not_reached']} not reached, "
                 f"{summary['in_window']} losing the factory data inside the image-write "
                 "window")
    lines.append(f"violations outside the window: {summary['violations']}")
    return "\n".join(lines)


def jobs_default():
    return max(1, min(4, (os.cpu_count() or 2) // 2))
