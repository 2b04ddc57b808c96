"""The recording install UI of the scenarios: its archives and what it recorded."""

import json
import os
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


# A stand-in first on PATH that waits (at most 60 s) until the recording UI listens on the pipe,
# then runs the real tool: on a loaded machine the UI may start after a short image write ends.
WAIT_BIN = "/opt/ui-wait/bin"
WAIT_SCRIPT = r'''#!/bin/sh
for _ in $(seq 600); do
    grep -q '"listening"' /tmp/ui-record.jsonl 2>/dev/null && break
    sleep 0.1
done
exec "/usr/bin/${0##*/}" "$@"
'''


def ui_listening_before(where, tool):
    """files and env for a run whose first call of `tool` waits for the recording UI."""
    where = Path(where)
    where.mkdir(parents=True, exist_ok=True)
    script = where / "wait_for_ui"
    script.write_text(WAIT_SCRIPT)
    os.chmod(script, 0o755)
    path = f"{WAIT_BIN}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    return {f"{WAIT_BIN}/{tool}": script}, {"PATH": path}
