"""The eMMC as a power cut leaves it: the devices before the run, the writes of the storage
journal cut into 512-byte sector pieces, and views of one state after a cut.

Only writes that carry their bytes (those overlapping the journal's data ranges) give
pieces; the bytes of any other write are never read by a judge, so a cut among them leaves
the same judged state as the cut before them.
"""

import base64
import os
from dataclasses import dataclass, field

from ..card import DEVICES

SECTOR = 512


class Start:
    """The devices before the run, one source each: a host file, bytes, or None (zeros).
    Sectors are read on demand and kept; past a device's end they read as zeros."""

    def __init__(self, sources):
        self._files = {}
        self._bytes = {}
        for dev, source in sources.items():
            if source is None:
                continue
            if isinstance(source, (bytes, bytearray, memoryview)):
                self._bytes[dev] = bytes(source)
            else:
                self._files[dev] = os.open(source, os.O_RDONLY)
        self._cache = {}

    def close(self):
        for fd in self._files.values():
            os.close(fd)
        self._files = {}

    def sector(self, dev, number):
        key = (dev, number)
        value = self._cache.get(key)
        if value is None:
            at = number * SECTOR
            if dev in self._files:
                value = os.pread(self._files[dev], SECTOR, at)
            else:
                value = self._bytes.get(dev, b"")[at:at + SECTOR]
            value = value.ljust(SECTOR, b"\0")
            self._cache[key] = value
        return value


@dataclass(frozen=True)
class Piece:
    """The part of one journal write that falls into one sector."""
    pos: int        # index among all pieces of the run, in issue order
    write: int      # index of its write among the run's writes
    dev: str
    sector: int
    lo: int         # first byte of the sector it changes
    data: bytes

    def onto(self, value, cut=None):
        """The sector `value` with this piece written over it; with `cut`, only the
        first `cut` bytes of the piece reached the flash (a torn sector)."""
        data = self.data if cut is None else self.data[:cut]
        return value[:self.lo] + data + value[self.lo + len(data):]


@dataclass
class Write:
    """A journal write that the device took (done > 0)."""
    index: int
    record: int     # its record number "n"
    dev: str
    off: int
    length: int     # bytes the device took
    prog: str
    pid: int
    pieces: list = field(default_factory=list)
    phase: int = -1

    @property
    def first_sector(self):
        return self.off // SECTOR

    @property
    def end_sector(self):
        return -(-(self.off + self.length) // SECTOR)


@dataclass
class Flush:
    record: int
    devs: tuple     # the devices it makes durable


def flushed_devices(record):
    dev = record.get("dev", "*")
    return DEVICES if dev == "*" else (dev,)


def parse(records):
    """The run's events in issue order: Write and Flush objects. Writes the device refused
    (done 0) change nothing and are left out."""
    events = []
    writes = 0
    pieces = 0
    for record in records:
        op = record.get("op")
        if op == "write":
            done = int(record.get("done", 0))
            if done <= 0:
                continue
            write = Write(writes, int(record["n"]), record["dev"], int(record["off"]), done,
                          record.get("prog", "?"), int(record.get("pid", 0)))
            writes += 1
            data = record.get("data")
            if data is not None:
                raw = base64.b64decode(data)[:done]
                at = write.off
                while at < write.off + len(raw):
                    sector, lo = divmod(at, SECTOR)
                    take = min(SECTOR - lo, write.off + len(raw) - at)
                    chunk = raw[at - write.off:at - write.off + take]
                    write.pieces.append(Piece(pieces, write.index, write.dev, sector, lo, chunk))
                    pieces += 1
                    at += take
            events.append(write)
        elif op == "flush":
            events.append(Flush(int(record["n"]), flushed_devices(record)))
    return events


class Store:
    """Sector values of one device that differ from the start: {sector: bytes}."""

    def __init__(self):
        self.values = {}
        self.version = 0

    def apply(self, piece, start):
        value = self.values.get(piece.sector)
        if value is None:
            value = start.sector(piece.dev, piece.sector)
        self.values[piece.sector] = piece.onto(value)
        self.version += 1


class View:
    """One state of the devices: per device a base store plus sectors that differ from it."""

    def __init__(self, start, bases, overlays=None):
        self.start = start
        self.bases = bases                  # {dev: Store}
        self.overlays = overlays or {}      # {dev: {sector: bytes}}

    def sector(self, dev, number):
        overlay = self.overlays.get(dev)
        if overlay:
            value = overlay.get(number)
            if value is not None:
                return value
        value = self.bases[dev].values.get(number)
        return value if value is not None else self.start.sector(dev, number)

    def read(self, dev, off, length):
        if length <= 0:
            return b""
        first, last = off // SECTOR, (off + length - 1) // SECTOR
        raw = b"".join(self.sector(dev, s) for s in range(first, last + 1))
        return raw[off - first * SECTOR:off - first * SECTOR + length]

    def key(self, dev):
        """Identifies this device's state while the stores do not change: equal keys, equal
        bytes. None when the overlay makes it one of a kind."""
        if self.overlays.get(dev):
            return None
        base = self.bases[dev]
        return (id(base), base.version)
