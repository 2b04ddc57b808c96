"""What a scenario leaves: its folder goes when it passes and stays, named in the failure's
report, when it fails (in any phase). Run on a small session of pytest's own."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent

SESSION = '''
import pytest

@pytest.fixture
def fails_at_teardown():
    yield
    pytest.fail("a check after the scenario")

@pytest.fixture
def board(tmp_path):
    (tmp_path / "board1").mkdir()
    (tmp_path / "board1" / "emmc.img").write_bytes(b"x")
    return tmp_path

def test_passes(board):
    pass

def test_skips(board):
    pytest.skip("not here")

def test_fails(board):
    assert False

def test_fails_at_teardown(board, fails_at_teardown):
    pass

def test_without_a_folder():
    pass
'''


@pytest.mark.parametrize("workers", ["0", "2"])
def test_a_passing_scenario_leaves_nothing_and_a_failing_one_its_folder(tmp_path, workers):
    (tmp_path / "test_session.py").write_text(SESSION)
    base = tmp_path / "base"
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p", "scenario_folders",
         "-n", workers, "--basetemp", str(base), str(tmp_path / "test_session.py")],
        capture_output=True, text=True, cwd=tmp_path, env={"PYTHONPATH": str(HERE),
                                                           "PATH": "/usr/bin:/bin"})
    assert done.returncode == 1, done.stdout + done.stderr
    assert "1 failed, 3 passed, 1 skipped, 1 error" in done.stdout, done.stdout
    kept = sorted(p.parent for p in base.glob("**/board1"))
    assert [p.name for p in kept] == ["test_fails0", "test_fails_at_teardown0"], done.stdout
    for folder in kept:
        assert re.search(rf" board folder kept -+\n{re.escape(str(folder))}\n", done.stdout), \
            done.stdout
