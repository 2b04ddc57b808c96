"""The recording install UI of the scenarios: its archives and what it recorded."""

import json
from pathlib import Path

import simboard

RECORDING_UI = Path(__file__).resolve().parent / "recording_ui.py"
RECORD = "ui-record.jsonl"  # under /tmp of the board


def ui_archive(kind="customer.tar", program=True):
    """A UI archive holding the recording UI as install_UI.exe (archived as 0644: the
    launcher makes it executable) and kind.txt naming the archive."""
    members = {"kind.txt": kind}
    if program:
        members["install_UI.exe"] = RECORDING_UI
    return simboard.tar_bytes(members)


def ui_archives():
    """Both UI archives of a tool archive, each telling its kind."""
    return dict(customer=ui_archive("customer.tar"),
                customer_drm=ui_archive("customer_drm.tar"))


def read_record(result):
    """The recording UI's entries in order, [] when it never ran."""
    path = Path(result.tmp) / RECORD
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def pipe_lines(entries):
    return [entry["line"] for entry in entries if "line" in entry]
