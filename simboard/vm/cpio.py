"""cpio archives of the "newc" format, as the kernel unpacks them into its initramfs."""

import os
import stat
from pathlib import Path

TRAILER = "TRAILER!!!"


class Writer:
    """Writes entries to `out` (a binary file); close() adds the trailer. Entries keep the
    modification time of their host files (compiled Python modules check it)."""

    def __init__(self, out):
        self.out = out
        self.inode = 1
        self.seen = set()

    def _pad(self):
        self.out.write(b"\0" * (-self.out.tell() % 4))

    def _entry(self, name, mode, data=b"", mtime=0):
        name = name.strip("/") or "."
        encoded = name.encode() + b"\0"
        fields = (self.inode, mode, 0, 0, 1, int(mtime), len(data), 0, 0, 0, 0,
                  len(encoded), 0)
        self.inode += 1
        self.out.write(b"070701" + b"".join(b"%08X" % f for f in fields) + encoded)
        self._pad()
        self.out.write(data)
        self._pad()

    def directory(self, name, mode=0o755, mtime=0):
        if name.strip("/") not in self.seen:
            self.seen.add(name.strip("/"))
            self._entry(name, stat.S_IFDIR | mode, mtime=mtime)

    def parents(self, name):
        parts = Path(name.strip("/")).parts[:-1]
        for n in range(1, len(parts) + 1):
            self.directory("/".join(parts[:n]))

    def file(self, name, data, mode=0o644, mtime=0):
        self.parents(name)
        self._entry(name, stat.S_IFREG | mode, data, mtime)

    def symlink(self, name, target):
        self.parents(name)
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def tree(self, root, into="", skip=lambda rel: False):
        """The files, links and directories below host `root`, at `into`."""
        root = Path(root)
        for top, dirs, files in os.walk(root):
            rel_top = Path(top).relative_to(root)
            dirs[:] = sorted(d for d in dirs if not skip(str(rel_top / d)))
            for name in sorted(dirs):
                path = Path(top) / name
                target = f"{into}/{rel_top / name}"
                if path.is_symlink():
                    self.symlink(target, os.readlink(path))
                else:
                    self.parents(target)
                    self.directory(target, stat.S_IMODE(path.stat().st_mode))
            for name in sorted(files):
                rel = str(rel_top / name)
                if skip(rel):
                    continue
                path = Path(top) / name
                target = f"{into}/{rel}"
                if path.is_symlink():
                    self.symlink(target, os.readlink(path))
                else:
                    info = path.stat()
                    self.file(target, path.read_bytes(), stat.S_IMODE(info.st_mode),
                              info.st_mtime)

    def close(self):
        self._entry(TRAILER, 0)
