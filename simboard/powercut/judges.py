"""What the next boot finds in a state: the factory partition in the partition table, the
copy the selection rule picks and the tree tar unpacks from it, the boot code in each boot
partition. Read from the bytes alone by the simulated board's reader of each format
(simboard.factory); nothing of the installer under test is used.
"""

import hashlib

from simboard import factory as fd
from simboard.factory import NO_COPY, TreeError, archive_tree, pick
from .storage import SECTOR

TAIL = fd.HEADER + fd.TAIL_ZEROS    # trailer and zero bytes after the archive


def _reader(view, dev):
    return lambda offset, length: view.read(dev, offset, length)


def factory_partition(view, dev="mmcblk0"):
    """(byte offset, half size) of the "factory" partition in the state's table, or None."""
    where = fd.partition_entry(_reader(view, dev))
    return None if where is None else (where[0], where[1] >> 1)


def copy_header(view, start, half, index, dev="mmcblk0"):
    """(valid, seq, tarsize) of a copy, by the copy format's rule."""
    return fd.copy_header(_reader(view, dev), start + half * index)


def selected_copy(view, dev="mmcblk0"):
    """(partition, copy index or NO_COPY, seq, tarsize) as the next boot selects."""
    where = factory_partition(view, dev)
    if where is None:
        return None, NO_COPY, 0, 0
    start, half = where
    h0 = copy_header(view, start, half, 0, dev)
    h1 = copy_header(view, start, half, 1, dev)
    index = pick(h0[0], h0[1], h1[0], h1[1])
    if index == NO_COPY:
        return where, NO_COPY, 0, 0
    chosen = h0 if index == 0 else h1
    return where, index, chosen[1], chosen[2]


def tree_difference(tree, expected):
    """A short text: how `tree` differs from `expected`."""
    missing = sorted(set(expected) - set(tree))
    extra = sorted(set(tree) - set(expected))
    changed = sorted(k for k in set(tree) & set(expected) if tree[k] != expected[k])
    parts = []
    if changed:
        parts.append(f"{changed[0]} differs" + (f" (+{len(changed) - 1} more)" if len(changed) > 1
                                                else ""))
    if missing:
        parts.append(f"{missing[0]} missing" + (f" (+{len(missing) - 1} more)" if len(missing) > 1
                                                else ""))
    if extra:
        parts.append(f"{extra[0]} extra")
    return ", ".join(parts) or "same"


class FactoryJudge:
    """Invariant 1: the copy the next boot selects holds a whole tree, one of `allowed`
    (None in it: no valid copy is acceptable, as when the board had none)."""

    def __init__(self, allowed):
        self.allowed = list(allowed)
        self._trees = {}

    def tree_of(self, view, start, tarsize, dev="mmcblk0", half=None):
        length = tarsize + TAIL if half is None else min(tarsize + TAIL, half)
        data = view.read(dev, start, length)
        key = hashlib.blake2b(data, digest_size=16).digest()
        found = self._trees.get(key)
        if found is None:
            try:
                found = archive_tree(data)
            except TreeError as err:
                found = err
            self._trees[key] = found
        return found

    def judge(self, view, dev="mmcblk0"):
        """None when the state is sound, else what the next boot would find."""
        where, index, seq, tarsize = selected_copy(view, dev)
        if where is None:
            return None if None in self.allowed else "no \"factory\" partition in the table"
        if index == NO_COPY:
            return (None if None in self.allowed else
                    "no valid copy: the board's factory data is gone")
        start, half = where
        found = self.tree_of(view, start + half * index, tarsize, dev, half)
        if isinstance(found, TreeError):
            return f"copy {index} (seq {seq}) selected; it does not unpack: {found}"
        if any(found == tree for tree in self.allowed if tree is not None):
            return None
        nearest = next((t for t in self.allowed if t is not None), {})
        return (f"copy {index} (seq {seq}) selected; a torn tree: "
                f"{tree_difference(found, nearest)}")


class BootJudge:
    """Invariant 2: at least one of boot0 and boot1 holds a whole boot code, its old
    contents or the new code (`new`: the bytes written, padded as dd pads them)."""

    DEVS = ("mmcblk0boot0", "mmcblk0boot1")

    def __init__(self, start, new):
        self.new = new
        self.sectors = -(-len(new) // SECTOR)
        padded = new.ljust(self.sectors * SECTOR, b"\0")
        self.new_sectors = [padded[i * SECTOR:(i + 1) * SECTOR] for i in range(self.sectors)]
        self.old_sectors = {dev: [start.sector(dev, i) for i in range(self.sectors)]
                            for dev in self.DEVS}
        self._cache = {}

    def state_of(self, view, dev):
        """"old", "new" or "torn (k of n sectors new)"."""
        key = view.key(dev)
        if key is not None and (dev, key) in self._cache:
            return self._cache[(dev, key)]
        old = self.old_sectors[dev]
        is_old = is_new = True
        new_count = 0
        for i in range(self.sectors):
            value = view.sector(dev, i)
            if value != old[i]:
                is_old = False
            if value == self.new_sectors[i]:
                new_count += 1
            else:
                is_new = False
        state = "old" if is_old else "new" if is_new else \
            f"torn ({new_count} of {self.sectors} sectors new)"
        if key is not None:
            self._cache[(dev, key)] = state
        return state

    def judge(self, view):
        if not self.sectors:
            return None
        states = [self.state_of(view, dev) for dev in self.DEVS]
        if any(s in ("old", "new") for s in states):
            return None
        return f"no whole boot code: boot0 {states[0]}, boot1 {states[1]}"
