"""The simulated board itself: it refuses rather than run fwinst unconfined, and
gives back its loop devices and write throttles on every path."""

import os
import subprocess
import time

import pytest

import simboard
from simboard import MIB, sparse
from simboard.sandbox import namespaces, throttle

from conftest import default_board


@pytest.fixture
def fake_bwrap(tmp_path, monkeypatch):
    """A `bwrap` that runs the command without any namespace, and an installer
    stand-in that leaves a mark if it ever runs."""
    script = tmp_path / "bwrap"
    script.write_text('#!/bin/sh\nwhile [ "$1" != "--" ]; do shift; done\nshift\nexec "$@"\n')
    script.chmod(0o755)
    mark = tmp_path / "fwinst-ran"
    fwinst = tmp_path / "fwinst"
    fwinst.write_text(f"#!/bin/sh\ntouch {mark}\n")
    fwinst.chmod(0o755)
    monkeypatch.setattr(namespaces, "BWRAP", str(script))
    monkeypatch.setattr(namespaces, "_probed", None)
    yield fwinst, mark
    namespaces._probed = None


def test_without_namespaces_the_board_refuses_and_runs_nothing(fake_bwrap, tmp_path):
    fwinst, mark = fake_bwrap
    with pytest.raises(simboard.SandboxError, match="without new user and PID namespaces"):
        simboard.run(default_board(), tmp_path / "board", ["a", "b"], fwinst=str(fwinst))
    assert not mark.exists()


def test_without_bwrap_the_board_refuses(tmp_path, monkeypatch):
    monkeypatch.setattr(namespaces, "BWRAP", str(tmp_path / "no-bwrap"))
    monkeypatch.setattr(namespaces, "_probed", None)
    with pytest.raises(simboard.SandboxError, match="missing"):
        simboard.probe()
    namespaces._probed = None


def attached_to(image, wait=5.0):
    """The loop devices still on `image`. A detach while another process holds the device open
    (a losetup of another run listing the devices) completes when it lets go: wait for that."""
    deadline = time.monotonic() + wait
    while True:
        listing = subprocess.run(["losetup", "-j", str(image)], capture_output=True,
                                 text=True).stdout.strip()
        if not listing or time.monotonic() > deadline:
            return listing
        time.sleep(0.05)


def test_loop_device_is_detached_after_a_run_and_after_a_failed_start(run_board, tmp_path,
                                                                      make_package):
    package = make_package()
    result = run_board(package.args, board=default_board(loop=True), files=package.files)
    assert result.restarted
    assert attached_to(result.emmc) == ""
    # A package file that does not exist: bwrap cannot start the board.
    with pytest.raises(simboard.SandboxError):
        simboard.run(default_board(loop=True), tmp_path / "broken", package.args,
                     files={package.image_arg: tmp_path / "missing.img"})
    assert attached_to(tmp_path / "broken" / "emmc.img") == ""


def simboard_cgroups():
    """This process's boards' cgroups (other test runs may have theirs)."""
    return sorted(p.name for p in throttle.BLKIO.glob(f"simboard-{os.getpid()}-*"))


def host_blkio_unusable():
    """Why this host cannot give a board a blkio cgroup of its own, or None."""
    if not (throttle.BLKIO / "blkio.throttle.write_bps_device").exists():
        return "no cgroup v1 blkio throttling on this machine"
    if not os.access(throttle.BLKIO, os.W_OK):
        return f"{throttle.BLKIO} is not writable here (a read-only /sys)"
    return None


@pytest.mark.skipif(host_blkio_unusable() is not None, reason=str(host_blkio_unusable()))
def test_write_throttle_holds_the_whole_board_and_is_removed_after_the_run(run_board):
    before = simboard_cgroups()
    board = default_board(loop=True, emmc_write_bps=50_000_000)
    script = ("grep blkio /proc/self/cgroup; "
              "dd if=/dev/zero of=/dev/mmcblk0 bs=64k count=4 oflag=direct status=none")
    result = run_board([script], board=board, program=["/bin/sh", "-c"])
    assert result.status == 0, result.console
    group = result.console.split("blkio:", 1)[1].split()[0]
    assert group.startswith(f"/simboard-{os.getpid()}-")
    assert result.throttle.endswith(" 50000000")
    assert result.throttled_bytes == 4 * 65536
    assert simboard_cgroups() == before
    # A package file that does not exist: bwrap cannot start the board.
    with pytest.raises(simboard.SandboxError):
        run_board([script], board=board, program=["/bin/sh", "-c"],
                  files={"/pkg/x": result.work / "missing"})
    assert simboard_cgroups() == before


@pytest.mark.parametrize("fields, blkio, reason", [
    (dict(loop=False, emmc_write_bps=50_000_000), None, "needs the eMMC as a loop device"),
    (dict(loop=True, emmc_write_bps=0), None, "positive number"),
    (dict(loop=True, emmc_write_bps=50_000_000), "no-blkio", "no blkio throttling"),
])
def test_write_throttle_that_cannot_be_set_up_is_refused(run_board, tmp_path, monkeypatch,
                                                         fields, blkio, reason):
    if blkio:
        monkeypatch.setattr(throttle, "BLKIO", tmp_path / blkio)
    before = simboard_cgroups()
    with pytest.raises(simboard.SandboxError, match=reason):
        run_board(["a", "b"], board=default_board(**fields))
    assert simboard_cgroups() == before


@pytest.mark.skipif(not os.environ.get("SANITIZER_PROBE"),
                    reason="not a sanitized build (preset asan)")
def test_a_sanitizer_report_on_the_board_reaches_its_file(tmp_path_factory, tmp_path):
    from conftest import sanitizer_reports
    result = simboard.run(default_board(), tmp_path / "board", [],
                          fwinst=os.environ["SANITIZER_PROBE"])
    assert not result.restarted and not result.failed and result.status != 0
    found = sorted(sanitizer_reports(tmp_path_factory.getbasetemp()))
    assert [p.parent for p in found] == [tmp_path / "board" / "tmp"], found
    assert "report_probe.c:10" in found[0].read_text()  # the line of the overflow
    # Made on purpose: the check after this scenario would fail it.
    found[0].unlink()


@pytest.mark.skipif(not os.environ.get("SANITIZER_PROBE"),
                    reason="not a sanitized build (preset asan)")
def test_a_sanitizer_report_on_the_host_reaches_its_file(tmp_path):
    # The build's settings, with this scenario's own directory for the shared one: the other
    # scenarios running meanwhile must not see this report.
    shared = os.environ["SANITIZER_HOST_REPORTS"]
    env = dict(os.environ)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        assert f"log_path={shared}/report" in env[name]
        env[name] = env[name].replace(shared, str(tmp_path))
    probe = subprocess.run([os.environ["SANITIZER_PROBE"]], capture_output=True, text=True,
                           env=env)
    assert probe.returncode != 0
    found = list(tmp_path.glob("report.*"))
    assert len(found) == 1, probe.stderr
    assert "report_probe.c:10" in found[0].read_text()


@pytest.mark.parametrize("loop", [False, True], ids=["plain", "loop"])
def test_a_board_takes_on_disk_only_what_was_written(run_board, make_package, loop):
    package = make_package(bootcode=simboard.random_bytes(10000, seed=4))
    size, boot_size = 512 * MIB, 16 * MIB
    board = default_board(loop=loop, emmc_from=str(package.image), emmc_size=size,
                          emmc_pattern=None, boot_size=boot_size, journal=True)
    result = run_board(package.args, board=board, files=package.files)
    assert result.restarted, result.console[-2000:]
    image = sparse.allocated(package.image)
    written = sum(end - start for start, end in simboard.mapped_ranges(package.bmap))
    # The model keeps the sizes; a copy keeps the holes of what it copies.
    for path, length, most in ((result.emmc, size, image + written + MIB),
                               (result.start / "emmc.img", size, image + MIB),
                               (result.boot0, boot_size, MIB), (result.boot1, boot_size, MIB),
                               (result.start / "boot0", boot_size, 0)):
        assert path.stat().st_size == length, path
        assert sparse.allocated(path) <= most, path
    assert sparse.same_bytes(result.boot0, result.boot1)


def write_at(path, size, parts):
    with open(path, "wb") as out:
        out.truncate(size)
        for offset, data in parts.items():
            out.seek(offset)
            out.write(data)
    return path


# (first file's writes, second file's writes, sizes): a hole and written zeros read the same.
SAME_BYTES = {
    "both_holes": ({}, {}, (3 * MIB, 3 * MIB), True),
    "hole_and_written_zeros": ({}, {MIB: bytes(MIB)}, (3 * MIB, 3 * MIB), True),
    "same_data_in_holes": ({2 * MIB: b"x"}, {2 * MIB: b"x"}, (3 * MIB, 3 * MIB), True),
    "data_over_a_hole": ({}, {2 * MIB + 7: b"x"}, (3 * MIB, 3 * MIB), False),
    "data_over_a_hole_first": ({2 * MIB + 7: b"x"}, {}, (3 * MIB, 3 * MIB), False),
    "past_the_first_chunk": ({0: bytes(2 * MIB) + b"a"}, {0: bytes(2 * MIB) + b"b"},
                             (3 * MIB, 3 * MIB), False),
    "sizes_differ": ({}, {}, (3 * MIB, 3 * MIB + 512), False),
}


@pytest.mark.parametrize("first, second, sizes, same", SAME_BYTES.values(), ids=SAME_BYTES)
def test_sparse_comparison_reads_as_the_bytes_do(tmp_path, first, second, sizes, same):
    a = write_at(tmp_path / "a", sizes[0], first)
    b = write_at(tmp_path / "b", sizes[1], second)
    assert sparse.same_bytes(a, b) == same
    assert sparse.same_bytes(a, b) == (a.read_bytes() == b.read_bytes())
    assert sparse.all_zeros(b) == (b.read_bytes() == bytes(sizes[1]))
