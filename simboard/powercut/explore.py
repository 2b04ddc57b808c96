"""The power-cut explorer: from the devices before a run and the run's storage journal, the
states a power cut can leave, each judged.

A cut leaves every write up to each device's last flush point plus any subset of the writes
issued since, at sector granularity, a sector being written perhaps torn. Explored, bounded
and seeded:

- in-order cuts: before every written sector, and that sector torn;
- at each flush point and at the end of the run, the reorderings of the writes still
  pending: one sector missing (none of its writes since the last flush point reached the
  flash), one sector torn with the rest present, only the last-issued sectors present; with
  writes pending on several devices, combinations of these per device.
"""

import itertools
import random
import time
from collections import Counter
from dataclasses import dataclass, field

from . import judges
from .storage import DEVICES, SECTOR, Flush, Start, Store, View, Write, parse

IMAGE_PROGS = ("bmaptool", "python")
EMMC = "mmcblk0"
DEFAULT_RATE = 100_000_000      # the eMMC write-speed model, bytes/s


@dataclass
class Phase:
    index: int
    name: str
    kind: str                   # "image", "boot", "flush", "other"
    last_write: int
    first_record: int
    last_record: int
    bytes: int = 0
    x0: int = 0                 # position along the written sectors
    x1: int = 0
    verdicts: Counter = field(default_factory=Counter)
    copy: int | None = None     # a flush: the copy it writes
    unjudged: int = 0           # bytes written whose bytes the journal did not keep

    def as_dict(self):
        return {"name": self.name, "kind": self.kind, "bytes": self.bytes,
                "states": sum(self.verdicts.values()), "ok": self.verdicts["ok"],
                "window": self.verdicts["window"], "violations": self.verdicts["violation"],
                "unjudged_bytes": self.unjudged, "records": [self.first_record, self.last_record]}


@dataclass
class Limits:
    seed: int = 0
    per_family: int = 256       # positions tried per device and family at a flush point
    per_epoch: int = 4000       # combined states at a flush point
    in_order: int = 4096        # in-order cuts per epoch
    described: int = 5          # violations described in full


class Exploration:
    """What one exploration found; as_dict() for --json."""

    def __init__(self):
        self.phases = []
        self.states = 0
        self.violations = []        # every violation, as dicts
        self.window = None
        self.flush_points = []      # (record, x)
        self.samples = []           # (x, verdict, family, phase) of every state, for a timeline
        self.seconds = 0.0
        self.pending_at_end = 0
        self.total_x = 0
        self.factory = False

    @property
    def unjudged(self):
        """Bytes of boot partition and factory copy writes the states could not show."""
        return sum(p.unjudged for p in self.phases)

    def described(self, count=5):
        """The violations to describe: the first of each phase, then the next ones."""
        first = {}
        for n, violation in enumerate(self.violations):
            first.setdefault(violation["phase"], n)
        chosen = sorted(first.values())[:count]
        for n in range(len(self.violations)):
            if len(chosen) >= count:
                break
            if n not in chosen:
                chosen.append(n)
        return [self.violations[n] for n in sorted(chosen)]

    def as_dict(self, described=5):
        return {
            "states": self.states,
            "seconds": round(self.seconds, 3),
            "states_per_second": round(self.states / self.seconds) if self.seconds else None,
            "factory_install": self.factory,
            "phases": [p.as_dict() for p in self.phases],
            "violations": len(self.violations),
            "unjudged_bytes": self.unjudged,
            "described": self.described(described),
            "window": self.window,
            "flush_points": len(self.flush_points),
            "bytes_not_durable_at_end": self.pending_at_end,
        }


def _boot_code(events, start, bootcode):
    """The boot code the judge expects in each boot partition: the package's, padded to
    dd's 4096-byte blocks; without it, what the run last wrote at the start of boot0."""
    if bootcode is not None:
        return bootcode + bytes(-len(bootcode) % 4096)
    end = 0
    store = Store()
    for event in events:
        if isinstance(event, Write) and event.dev == "mmcblk0boot0":
            end = max(end, event.off + event.length)
            for piece in event.pieces:
                store.apply(piece, start)
    return View(start, {"mmcblk0boot0": store}).read("mmcblk0boot0", 0, end) if end else b""


class Explorer:
    def __init__(self, records, start, *, factory, bootcode=None, limits=None,
                 rate=DEFAULT_RATE, keep_samples=True):
        self.start = start if isinstance(start, Start) else Start(start)
        self.events = parse(records)
        self.writes = [e for e in self.events if isinstance(e, Write)]
        self.factory = factory
        self.limits = limits or Limits()
        self.rate = rate
        self.keep_samples = keep_samples
        self.boot = judges.BootJudge(self.start, _boot_code(self.events, self.start, bootcode))
        self.after_run = False
        self.result = Exploration()
        self.result.factory = factory

    # ------------------------------------------------------------ pass 1: phases, window

    def _phases(self):
        issued = {dev: Store() for dev in DEVICES}
        view = View(self.start, issued)
        start_table = judges.factory_partition(View(self.start, {d: Store() for d in DEVICES}))
        table = start_table
        phases = []
        flushes = 0
        x = 0
        for event in self.events:
            if not isinstance(event, Write):
                continue
            kind, name, copy = "other", f"other writes to {event.dev}", None
            if event.dev == EMMC and event.prog.startswith(IMAGE_PROGS):
                kind, name = "image", "image write"
            elif event.dev.startswith("mmcblk0boot"):
                kind, name = "boot", event.dev[len("mmcblk0"):]
            elif event.dev == EMMC and table is not None:
                start, half = table
                if event.off in (start, start + half):
                    flushes += 1
                    copy = 0 if event.off == start else 1
                    kind, name = "flush", f"factory flush {flushes} (copy {copy})"
                elif phases and phases[-1].kind == "flush":
                    kind, name, copy = "flush", phases[-1].name, phases[-1].copy
            if not phases or phases[-1].name != name:
                phases.append(Phase(len(phases), name, kind, event.index, event.record,
                                    event.record, x0=x, copy=copy))
            phase = phases[-1]
            phase.last_write, phase.last_record = event.index, event.record
            phase.bytes += event.length
            if kind in ("boot", "flush"):
                phase.unjudged += event.length - sum(len(p.data) for p in event.pieces)
            event.phase = phase.index
            event.x = x
            x += event.end_sector - event.first_sector
            phase.x1 = x
            for piece in event.pieces:
                issued[piece.dev].apply(piece, self.start)
            if kind == "image" and any(p.sector < 34 for p in event.pieces):
                table = judges.factory_partition(view) or start_table
        self.result.phases = phases
        self.result.total_x = x
        self.start_table = start_table
        return phases

    def _flush_trees(self, phases):
        """The trees of the copies the flushes wrote, as they stood when each flush ended."""
        issued = {dev: Store() for dev in DEVICES}
        view = View(self.start, issued)
        judge = judges.FactoryJudge([])
        trees = []
        ends = {p.last_write: p for p in phases if p.kind == "flush"}
        for write in self.writes:
            for piece in write.pieces:
                issued[piece.dev].apply(piece, self.start)
            phase = ends.get(write.index)
            if phase is None:
                continue
            where = judges.factory_partition(view)
            if where is None:
                continue
            start, half = where
            valid, seq, tarsize = judges.copy_header(view, start, half, phase.copy)
            if valid:
                found = judge.tree_of(view, start + half * phase.copy, tarsize, half=half)
                if not isinstance(found, judges.TreeError):
                    trees.append(found)
        return trees

    def _window(self, phases):
        """From the image write's first write into the board's factory partition until the
        first flush is durable: (first record, last record, bytes, the image write's bytes
        in it), or None."""
        table = self.start_table
        first = None
        if table is not None:
            start, half = table
            end = start + 2 * half
            for write in self.writes:
                if phases[write.phase].kind == "image" and write.off < end and \
                        write.off + write.length > start:
                    first = write
                    break
        if first is None:
            return None
        flush = next((p for p in phases if p.kind == "flush"), None)
        closing = None
        if flush is not None:
            last = self.writes[flush.last_write]
            for event in self.events:
                if isinstance(event, Flush) and event.record > last.record and \
                        last.dev in event.devs:
                    closing = event.record
                    break
        written = image = 0
        for write in self.writes[first.index:]:
            if closing is not None and write.record > closing:
                break
            skip = max(0, table[0] - write.off) if write is first else 0
            written += write.length - skip
            if phases[write.phase].kind == "image":
                image += write.length - skip
        x0 = first.x + max(0, table[0] - first.off) // SECTOR
        x1 = last.x + last.end_sector - last.first_sector if flush is not None else None
        return {"first_record": first.record, "last_record": closing, "x0": x0, "x1": x1,
                "closed": closing is not None, "bytes": written,
                "seconds_model": round(written / self.rate, 4), "rate_bps": self.rate,
                # the image write's part, the figure fwinst-check gives for a package
                "image_bytes": image, "image_seconds_model": round(image / self.rate, 4),
                "states": 0}

    # ------------------------------------------------------------ pass 2: the states

    def run(self):
        began = time.perf_counter()
        phases = self._phases()
        window = self._window(phases)
        self.result.window = window
        self.window = (window["first_record"],
                       window["last_record"] if window["closed"] else float("inf")) \
            if window else None
        if self.factory:
            before = View(self.start, {d: Store() for d in DEVICES})
            _, index, seq, tarsize = judges.selected_copy(before)
            allowed = self._flush_trees(phases)
            if index == judges.NO_COPY:
                allowed.append(None)
            else:
                start, half = judges.factory_partition(before)
                board = judges.FactoryJudge([]).tree_of(before, start + half * index, tarsize,
                                                         half=half)
                allowed.append(None if isinstance(board, judges.TreeError) else board)
            self.factory_judge = judges.FactoryJudge(allowed)
        else:
            self.factory_judge = None

        durable = {dev: Store() for dev in DEVICES}
        issued = {dev: Store() for dev in DEVICES}
        pending = {dev: [] for dev in DEVICES}
        self.durable, self.issued = durable, issued
        epoch = 1
        in_order_left = self.limits.in_order
        rng = random.Random(f"{self.limits.seed}:in-order:{epoch}")
        for event in self.events:
            if isinstance(event, Write):
                phase = phases[event.phase]
                for piece in event.pieces:
                    if in_order_left > 0 or piece is event.pieces[0] or \
                            piece is event.pieces[-1]:
                        in_order_left -= 1
                        x = event.x + piece.sector - event.first_sector
                        self._judge(View(self.start, issued), event.record, phase, epoch,
                                    "in-order cut", f"cut before {self._where(piece)}", x)
                        if len(piece.data) > 1:
                            cut = rng.randrange(1, len(piece.data))
                            old = View(self.start, issued).sector(piece.dev, piece.sector)
                            self._judge(View(self.start, issued,
                                             {piece.dev: {piece.sector: piece.onto(old, cut)}}),
                                        event.record, phase, epoch, "torn sector",
                                        f"{self._where(piece)} torn after {cut} bytes", x)
                    issued[piece.dev].apply(piece, self.start)
                    pending[piece.dev].append(piece)
            else:
                if not any(pending[d] for d in event.devs):
                    continue
                x = self._x_now(pending)
                self.result.flush_points.append((event.record, x))
                self._epoch_end(pending, event.record, epoch, x)
                for dev in event.devs:
                    for piece in pending[dev]:
                        durable[dev].apply(piece, self.start)
                    pending[dev] = []
                epoch += 1
                in_order_left = self.limits.in_order
                rng = random.Random(f"{self.limits.seed}:in-order:{epoch}")
        # After the run: all issued, and a cut before what is still pending reaches the flash.
        # The run has ended, and /tmp with it: these states are judged whatever the window.
        self.after_run = True
        last_record = self.events[-1].record if self.events else 0
        self._judge(View(self.start, issued), last_record, phases[-1] if phases else None,
                    epoch, "end of run", "everything issued", self.result.total_x)
        self.result.pending_at_end = sum(len(p.data) for ps in pending.values() for p in ps)
        if any(pending.values()):
            self._epoch_end(pending, last_record + 1, epoch, self.result.total_x)
        self.result.seconds = time.perf_counter() - began
        self.start.close()
        return self.result

    def _x_now(self, pending):
        last = max((p for ps in pending.values() for p in ps), key=lambda p: p.pos)
        write = self.writes[last.write]
        return write.x + last.sector - write.first_sector + 1

    def _where(self, piece):
        """A sector as an engineer names it: in a copy of the factory partition, a boot
        partition, or the user area."""
        write = self.writes[piece.write]
        who = f"{write.prog} pid {write.pid}"
        if piece.dev == EMMC and self.start_table is not None:
            start, half = self.start_table
            rel = piece.sector * SECTOR - start
            if 0 <= rel < 2 * half:
                copy, off = divmod(rel, half)
                return f"sector {piece.sector} (copy {copy} + {off // SECTOR}) by {who}"
        return f"sector {piece.sector} of {piece.dev} by {who}"

    # ------------------------------------------------------------ reorderings at a flush

    def _positions(self, n, rng, pieces):
        """Positions 0..n-1 to try, at most per_family: all of them, or the first and last
        of every write and a seeded sample of the rest."""
        if n <= self.limits.per_family:
            return list(range(n))
        must = {0, n - 1}
        for i in range(1, n):
            if pieces[i].write != pieces[i - 1].write:
                must.update((i - 1, i))
        must = sorted(must)[:self.limits.per_family // 2]
        rest = [i for i in range(n) if i not in set(must)]
        return sorted(set(must) | set(rng.sample(rest, self.limits.per_family - len(must))))

    def _variants(self, dev, pieces, rng, several):
        n = len(pieces)
        variants = [("all",), ("none",)] if several else []
        missing = set()
        for j in self._positions(n, rng, pieces):
            # A sector missing drops all its pending writes: one state per sector.
            if pieces[j].sector not in missing:
                missing.add(pieces[j].sector)
                variants.append(("missing", j))
            if len(pieces[j].data) > 1:
                variants.append(("torn", j, rng.randrange(1, len(pieces[j].data))))
        for k in self._positions(n - 1, rng, pieces[1:]) if n > 1 else ():
            variants.append(("last", k + 1))
        return variants

    def _x(self, piece):
        write = self.writes[piece.write]
        return write.x + piece.sector - write.first_sector

    def _apply_variant(self, dev, pieces, variant):
        """(base store, overlay, text) of one device's variant."""
        kind = variant[0]
        durable, issued = self.durable[dev], self.issued[dev]
        if kind == "all":
            return issued, {}, None
        if kind == "none":
            return durable, {}, f"none of {len(pieces)} pending sectors of {dev}"
        if kind in ("missing", "torn"):
            target = pieces[variant[1]]
            value = durable.values.get(target.sector)
            if value is None:
                value = self.start.sector(dev, target.sector)
            # Written twice since the last flush point, a sector may keep neither write.
            writes = self._by_sector[dev][target.sector]
            if kind == "torn":
                for piece in writes:
                    value = piece.onto(value, variant[2] if piece is target else None)
            others = len(pieces) - (len(writes) if kind == "missing" else 1)
            text = (f"{self._where(target)} missing" if kind == "missing" else
                    f"{self._where(target)} torn after {variant[2]} bytes") + \
                f", the other {others} pending sectors of {dev} present"
            return issued, {target.sector: value}, text
        k = variant[1]
        overlay = {}
        for piece in pieces[len(pieces) - k:]:
            value = overlay.get(piece.sector)
            if value is None:
                value = durable.values.get(piece.sector)
            if value is None:
                value = self.start.sector(dev, piece.sector)
            overlay[piece.sector] = piece.onto(value)
        first = pieces[len(pieces) - k]
        return durable, overlay, (f"only the last {k} of {len(pieces)} pending sectors of "
                                  f"{dev} present, from {self._where(first)}")

    def _epoch_end(self, pending, record, epoch, x):
        rng = random.Random(f"{self.limits.seed}:epoch:{epoch}")
        devs = [d for d in DEVICES if pending[d]]
        self._by_sector = {d: {} for d in devs}
        for d in devs:
            for piece in pending[d]:
                self._by_sector[d].setdefault(piece.sector, []).append(piece)
        several = len(devs) > 1
        variants = {d: self._variants(d, pending[d], rng, several) for d in devs}
        last = max((p for d in devs for p in pending[d]), key=lambda p: p.pos)
        phase = self.result.phases[self.writes[last.write].phase]
        if not several:
            combos = [(v,) for v in variants[devs[0]]]
        else:
            combos = self._combinations(devs, variants, rng)
        family_of = {"missing": "sector missing", "torn": "torn sector",
                     "last": "last-issued only"}
        for combo in combos:
            bases, overlays, texts = {}, {}, []
            where = [self._x(pending[d][v[1] if v[0] != "last" else len(pending[d]) - v[1]])
                     for d, v in zip(devs, combo) if v[0] not in ("all", "none")]
            for dev, variant in zip(devs, combo):
                base, overlay, text = self._apply_variant(dev, pending[dev], variant)
                bases[dev] = base
                if overlay:
                    overlays[dev] = overlay
                if text:
                    texts.append(text)
            for dev in DEVICES:
                bases.setdefault(dev, self.issued[dev])
            partial = [v[0] for v in combo if v[0] not in ("all", "none")]
            family = ("combination" if len(partial) > 1 else
                      family_of[partial[0]] if partial else "whole devices")
            self._judge(View(self.start, bases, overlays), record, phase, epoch, family,
                        "; ".join(texts) or "every pending sector present",
                        min(where) if where else x)

    def _combinations(self, devs, variants, rng):
        lists = [variants[d] for d in devs]
        total = 1
        for values in lists:
            total *= len(values)
        if total <= self.limits.per_epoch:
            return list(itertools.product(*lists))
        # Half of them: each device's variants with every other device whole, old or new;
        # the other half: seeded picks of one variant per device.
        single = []
        for i, values in enumerate(lists):
            for value in values:
                for other in (("all",), ("none",)):
                    combo = [other] * len(lists)
                    combo[i] = value
                    single.append(tuple(combo))
        half = self.limits.per_epoch // 2
        chosen = set(single if len(single) <= half else rng.sample(single, half))
        for _ in range(4 * self.limits.per_epoch):
            if len(chosen) >= self.limits.per_epoch:
                break
            chosen.add(tuple(rng.choice(values) for values in lists))
        return sorted(chosen, key=repr)

    # ------------------------------------------------------------ judging one state

    def _judge(self, view, record, phase, epoch, family, detail, x):
        findings = []
        boot = self.boot.judge(view)
        if boot:
            findings.append(boot)
        in_window = (not self.after_run and self.window is not None and
                     self.window[0] <= record <= self.window[1])
        if self.factory_judge is not None and not in_window:
            found = self.factory_judge.judge(view)
            if found:
                findings.append(found)
        verdict = "violation" if findings else "window" if in_window and self.factory_judge \
            else "ok"
        self.result.states += 1
        if in_window and self.result.window is not None:
            self.result.window["states"] += 1
        if phase is not None:
            phase.verdicts[verdict] += 1
        if self.keep_samples:
            self.result.samples.append((x, verdict, family, phase.index if phase else -1))
        if findings:
            self.result.violations.append({
                "phase": phase.name if phase else None, "epoch": epoch, "family": family,
                "state": detail, "record": record, "next_boot": "; ".join(findings)})


def explore(records, start, *, factory, bootcode=None, limits=None, rate=DEFAULT_RATE,
            keep_samples=True):
    """Explores the power cuts of one run: `records` the storage journal (dicts), `start`
    the devices before the run ({"mmcblk0": path|bytes, "mmcblk0boot0": ..., ...}),
    `factory` whether the run was a factory install (invariant 1 is judged), `bootcode` the
    package's boot code. Returns an Exploration."""
    return Explorer(records, start, factory=factory, bootcode=bootcode, limits=limits,
                    rate=rate, keep_samples=keep_samples).run()
