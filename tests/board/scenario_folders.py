"""A scenario's folder (tmp_path: its boards and packages) goes when the scenario passes, so
a run holds only the boards of the scenarios at work; a failing scenario keeps its folder and
names it in its report. A pytest plugin: the scenarios' conftest takes its hook."""

import shutil
from pathlib import Path

import pytest

SCENARIO_FOLDER = pytest.StashKey[Path]()
SCENARIO_FAILED = pytest.StashKey[bool]()
SECTION = "board folder kept"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Runs for each phase; the folder goes after the teardown's, when every fixture (the
    sanitizer check too) has ended."""
    report = (yield).get_result()
    folder = getattr(item, "funcargs", {}).get("tmp_path")
    if folder is not None:
        item.stash[SCENARIO_FOLDER] = folder
    folder = item.stash.get(SCENARIO_FOLDER, None)
    if report.failed:
        item.stash[SCENARIO_FAILED] = True
        if folder is not None:
            report.sections.append((SECTION, str(folder)))
    if call.when == "teardown" and folder is not None and \
            not item.stash.get(SCENARIO_FAILED, False):
        shutil.rmtree(folder, ignore_errors=True)
