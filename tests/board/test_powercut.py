"""Power cuts of real runs on the simulated board: the explorer over the storage journal of a
plain install and of a factory install from each state the install's selection can find
passes them; a stand-in that writes a copy in one transfer is caught."""

import json
import subprocess
import sys

import pytest

import simboard
from conftest import FWINST, REPO, default_board
from factory_scenario import (BOARD_DATA, FACTORY_OFFSET, HALF, NEW_CONTENT, factory_board,
                              factory_package, plain_archive)
from simboard import factory as fd
from simboard.powercut import explore
from simboard.powercut.command import start_of
from test_factory_failed_install import FAILING, way
from test_factory_install import STATES

CODE = simboard.random_bytes(10000, seed=5)


def explored(run_board, board, args, files, factory, **options):
    board.journal = True
    result = run_board(args, board=board, files=files, **options)
    return result, explore(result.journal, start_of(result), factory=factory, bootcode=CODE)


@pytest.mark.parametrize("state", STATES)
def test_a_factory_install_survives_every_cut(state, tmp_path, make_package, run_board):
    case = STATES[state]
    area = (fd.copy_image(NEW_CONTENT, 1) if case["image"] == "copy"
            else plain_archive(NEW_CONTENT, tmp_path))
    package = factory_package(make_package, area, bootcode=CODE)
    board = factory_board(tmp_path, case["board"], loop=True)
    result, found = explored(run_board, board, package.args, package.files, True)

    assert result.restarted, result.console[-3000:]
    assert not found.violations, found.violations[:3]
    names = [p.name for p in found.phases]
    flushes = [f"factory flush {n + 1} (copy {copy})" for n, (copy, _) in
               enumerate(case["writes"])]
    assert names == ["image write", "boot0", "boot1", *flushes]
    assert all(sum(p.verdicts.values()) for p in found.phases)
    # The image puts its content over the board's copy 0: the window opens there and closes
    # when the first flush is durable.
    window = found.window
    assert window["closed"] and window["states"] > 0
    assert found.phases[3].verdicts["window"] and not found.phases[4].verdicts["window"]
    assert found.pending_at_end == 0


def test_a_plain_install_keeps_a_whole_boot_code(tmp_path, make_package, run_board):
    package = make_package(bootcode=CODE)
    board = default_board(loop=True, boot_pattern=b"\xb0")
    result, found = explored(run_board, board, package.args, package.files, False)
    assert result.restarted, result.console[-3000:]
    assert not found.violations, found.violations[:3]
    assert [p.name for p in found.phases] == ["image write", "boot0", "boot1"]
    assert found.phases[1].verdicts["ok"] and found.phases[2].verdicts["ok"]


# A stand-in for the installer's flush: one copy written with dd, then fsync, in one
# transfer as the flush once did, or archive first and trailer after it.
ONE_TRANSFER = ("dd if=/pkg/copy.img of=/dev/mmcblk0 bs=512 count=2048 seek={seek} "
                "conv=notrunc,fsync\n")
TWO_TRANSFERS = ("dd if=/pkg/copy.img of=/dev/mmcblk0 bs=512 count={body} seek={seek} "
                 "conv=notrunc,fsync\n"
                 "dd if=/pkg/copy.img of=/dev/mmcblk0 bs=512 count=3 skip={body} "
                 "seek={trailer} conv=notrunc,fsync\n")


def stand_in(where, script):
    image = fd.copy_image(NEW_CONTENT, 41)
    body = (len(image) - 1536) // 512
    seek = (FACTORY_OFFSET + HALF) // 512
    (where / "copy.img").write_bytes(image)
    (where / "flush.sh").write_text(script.format(seek=seek, body=body, trailer=seek + body))
    return {"/pkg/copy.img": where / "copy.img", "/pkg/flush.sh": where / "flush.sh"}


@pytest.mark.parametrize("script,torn", [(ONE_TRANSFER, True), (TWO_TRANSFERS, False)],
                         ids=["one transfer", "two transfers"])
def test_a_copy_written_in_one_transfer_is_found_torn(script, torn, tmp_path, run_board):
    files = stand_in(tmp_path, script)
    board = factory_board(tmp_path, {0: (40, BOARD_DATA)})
    result, found = explored(run_board, board, [], files, True,
                             program=["/bin/sh", "-e", "/pkg/flush.sh"])
    assert result.status == 0, result.console
    assert [p.name for p in found.phases] == ["factory flush 1 (copy 1)"]
    assert bool(found.violations) == torn, found.violations[:3]
    if torn:
        first = found.violations[0]
        assert first["phase"] == "factory flush 1 (copy 1)"
        assert "copy 1 (seq 41) selected" in first["next_boot"]
        assert "(copy 1 + " in first["state"]


def test_the_command_reports_a_violation_with_status_1(tmp_path, make_package):
    """simboard powercut with the stand-in as the installer: its tool archive asks for a
    factory install and carries the copy. --json, --timeline, status 1."""
    files = stand_in(tmp_path, ONE_TRANSFER)
    tools = simboard.build_tools(tmp_path / "tools.tar", factory=True,
                                 extra={"copy.img": files["/pkg/copy.img"]})
    double = tmp_path / "fwinst"
    double.write_text('#!/bin/sh\nset -e\ntar -xf "$2" -C /tmp copy.img\n' +
                      files["/pkg/flush.sh"].read_text().replace("/pkg/", "/tmp/"))
    double.chmod(0o755)
    package = factory_package(make_package, None)
    data = tmp_path / "data"
    data.mkdir()
    (data / "mac.txt").write_text("00:11:22:33:44:55\n")
    svg = tmp_path / "timeline.svg"
    done = subprocess.run(
        [sys.executable, "-m", "simboard", "powercut", str(package.image), str(tools),
         "--fwinst", str(double), "--factory-data", str(data), "--factory-seq", "40",
         "--emmc-size", "32M", "--json", "--timeline", str(svg)],
        cwd=REPO, capture_output=True, text=True)
    assert done.returncode == 1, done.stderr
    findings = json.loads(done.stdout)
    assert findings["factory_install"] and findings["violations"] > 0
    assert findings["phases"][0]["name"] == "factory flush 1 (copy 1)"
    assert "copy 1 (seq 41) selected" in findings["described"][0]["next_boot"]
    assert "<svg" in svg.read_text()


def _venv(tmp_path):
    """A virtual environment of the system's Python: none of Debian's packages."""
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", str(tmp_path / "venv")],
                   check=True)
    return [str(tmp_path / "venv" / "bin" / "python3")]


# Pythons without matplotlib: (the command's Python, what the one line says to do)
NO_MATPLOTLIB = {
    "the system's, without its packages": (lambda tmp_path: ["/usr/bin/python3", "-S"],
                                           "install the Debian package python3-matplotlib"),
    "a virtual environment": (_venv, "does not see: run simboard with /usr/bin/python3"),
}


@pytest.mark.parametrize("python", NO_MATPLOTLIB)
def test_a_timeline_without_matplotlib_fails_before_the_board_starts(python, tmp_path):
    make_python, advice = NO_MATPLOTLIB[python]
    work = tmp_path / "work"
    done = subprocess.run(
        [*make_python(tmp_path), "-m", "simboard", "powercut", "install.img", "tools.tar",
         "--work", str(work), "--timeline", str(tmp_path / "timeline.svg")],
        cwd=REPO, capture_output=True, text=True)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("simboard: --timeline needs matplotlib") and \
        done.stderr.count("\n") == 1, done.stderr
    assert advice in done.stderr
    assert not work.exists()


def test_a_first_factory_install_on_an_erased_board_survives_every_cut(
        tmp_path, make_package, run_board):
    """A new board: zeros over the whole eMMC and no partition table yet, so the flushes write
    where the image's table puts the factory partition. A copy header torn over zeros (its
    tarsize 0) must not pass as a copy."""
    package = factory_package(make_package, plain_archive(NEW_CONTENT, tmp_path), bootcode=CODE)
    board = default_board(loop=True, emmc_pattern=b"\0")
    board.journal_tables = (package.image,)
    result, found = explored(run_board, board, package.args, package.files, True)
    assert result.restarted, result.console[-3000:]
    flushes = [p for p in found.phases if p.kind == "flush"]
    assert flushes and all(sum(p.verdicts.values()) for p in flushes)
    assert found.unjudged == 0
    assert not found.violations, found.violations[:3]


# The factory installs that fail after the image is written, from each state the install's
# selection can find: the board keeps one copy, its newest (a board without data has nothing
# to keep, and starts without a copy).
@pytest.mark.parametrize("case", FAILING)
def test_a_failing_factory_install_survives_every_cut(case, tmp_path, make_package):
    """simboard powercut of the install: outside the image-write window every state leaves
    the board a whole copy of its own data; where the data goes back, the window closes."""
    copies, area, kept, writes = FAILING[case]
    package = factory_package(make_package, area(tmp_path), partitions=way(case)[0],
                              bootcode=CODE)
    board = []
    if kept is not None:
        copy, (seq, _) = max(copies.items(), key=lambda item: item[1][0])
        stage = tmp_path / "stage"
        fd._stage(kept, stage)
        board = ["--factory-data", str(stage / "tmp" / "factory"), "--factory-seq", str(seq),
                 "--factory-copy", str(copy)]
    done = subprocess.run(
        [sys.executable, "-m", "simboard", "powercut", str(package.image), str(package.tools),
         "--fwinst", FWINST, *board, "--emmc-size", "32M", "--json"],
        cwd=REPO, capture_output=True, text=True)
    assert done.returncode == 0, (done.stdout[-3000:], done.stderr[-3000:])
    findings = json.loads(done.stdout)
    assert findings["run"]["outcome"] == "failed"
    assert findings["violations"] == 0 and findings["unjudged_bytes"] == 0
    flushes = [p for p in findings["phases"] if p["name"].startswith("factory flush")]
    if writes is None:  # the board's copy stays the newest: nothing is written
        assert not flushes
    else:
        assert len(flushes) == len(writes)
        assert findings["window"]["closed"] and all(p["ok"] for p in flushes[1:])
