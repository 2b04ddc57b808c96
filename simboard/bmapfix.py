"""bmaptool as the board carries it: a working --psplash-pipe.

Debian's bmap-tools 3.6 fails at once on --psplash-pipe (a NameError in
set_psplash_pipe) and, even when mended, sends progress into the pipe only
while its console indicator runs on a terminal. The board's own bmaptool has
neither fault. When the installed tool shows the faults, the sandbox binds a
generated BmapCopy module over the installed one: the installed source
unchanged, followed by the short override below. Nothing of bmaptool is kept
in this tree; the file is made from the installed module at run time.
"""

import atexit
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

PYTHON = "/usr/bin/python3"

# Appended to the installed module: the pipe path is kept, and every progress
# update goes into the pipe (opened O_WRONLY|O_NONBLOCK, skipped without reader).
OVERRIDE = '''

# --- simulated board: --psplash-pipe as the board's bmaptool has it ---
def _board_set_psplash_pipe(self, path):
    if os.path.exists(path) and stat.S_ISFIFO(os.stat(path).st_mode):
        self._psplash_pipe = path
    else:
        _log.warning("'%s' is not a pipe, so psplash progress will not be "
                     "updated" % path)


_board_installed_update_progress = BmapCopy._update_progress


def _board_update_progress(self, blocks_written):
    pipe, self._psplash_pipe = self._psplash_pipe, None
    try:
        _board_installed_update_progress(self, blocks_written)
    finally:
        self._psplash_pipe = pipe
    if not pipe or not self.mapped_cnt:
        return
    percent = int((float(blocks_written) / self.mapped_cnt) * 100)
    try:
        fd = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return
    try:
        os.write(fd, b"PROGRESS %d\\n" % percent)
    except OSError:
        pass
    finally:
        os.close(fd)


BmapCopy.set_psplash_pipe = _board_set_psplash_pipe
BmapCopy._update_progress = _board_update_progress
'''

_module_path = None
_faulty = None


def installed_module():
    """Path of the BmapCopy module that /usr/bin/bmaptool imports."""
    global _module_path
    if _module_path is None:
        out = subprocess.run(
            [PYTHON, "-I", "-c", "import bmaptools.BmapCopy as m; print(m.__file__)"],
            check=True, capture_output=True, text=True)
        _module_path = Path(out.stdout.strip())
    return _module_path


def _pipe_works(module_dir=None):
    """Runs a tiny `bmaptool copy --psplash-pipe` without a terminal and tells
    whether it succeeded and sent PROGRESS lines. `module_dir` holds a
    bmaptools package to put first on the path (for the corrected module)."""
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        image = work / "probe.img"
        image.write_bytes(os.urandom(8192))
        subprocess.run(["bmaptool", "-q", "create", "-o", str(work / "probe.bmap"),
                        str(image)], check=True, capture_output=True)
        pipe = work / "progress"
        os.mkfifo(pipe)
        reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
        env = dict(os.environ)
        if module_dir:
            env["PYTHONPATH"] = str(module_dir)
        try:
            done = subprocess.run(
                [PYTHON, "/usr/bin/bmaptool", "-q", "copy", str(image), "--bmap",
                 str(work / "probe.bmap"), str(work / "out.img"), "--psplash-pipe", str(pipe)],
                stdin=subprocess.DEVNULL, capture_output=True, env=env)
            try:
                got = os.read(reader, 65536)
            except BlockingIOError:
                got = b""
        finally:
            os.close(reader)
        return done.returncode == 0 and b"PROGRESS 100\n" in got


def needs_correction():
    """True when the installed bmaptool has the --psplash-pipe faults."""
    global _faulty
    if _faulty is None:
        _faulty = not _pipe_works()
    return _faulty


def _write_corrected(into_dir):
    """Writes a bmaptools package into `into_dir`: links to the installed
    modules, and BmapCopy.py made of the installed one plus OVERRIDE."""
    package = Path(into_dir) / "bmaptools"
    package.mkdir(parents=True)
    installed = installed_module()
    for part in installed.parent.glob("*.py"):
        if part.name != "BmapCopy.py":
            (package / part.name).symlink_to(part)
    target = package / "BmapCopy.py"
    target.write_text(installed.read_text() + OVERRIDE)
    return target


_corrected = None


def board_module():
    """The module to bind over installed_module() in the sandbox, or None when
    the installed bmaptool needs no correction. Made and checked once per process."""
    global _corrected
    if not needs_correction():
        return None
    if _corrected is None:
        work = tempfile.mkdtemp(prefix="simboard-bmaptool-")
        atexit.register(shutil.rmtree, work, True)
        target = _write_corrected(work)
        if not _pipe_works(work):
            raise RuntimeError("the bmaptool correction does not give a working --psplash-pipe")
        _corrected = target
    return _corrected
