#!/usr/bin/python3
"""Install UI for scenarios: records what it receives in /tmp/ui-record.jsonl, one JSON
object a line, each written at once: its arguments, the state of its standard input, every
line of the progress pipe and, if it comes, the end of its standard input. It names the
archive it came from by the kind.txt beside it."""

import json
import os
import select
import stat
import sys

RECORD = "/tmp/ui-record.jsonl"


def record(out, **entry):
    os.write(out, (json.dumps(entry) + "\n").encode())


def stdin_state():
    try:
        mode = os.fstat(0).st_mode
    except OSError:
        return "none", False
    kind = "pipe" if stat.S_ISFIFO(mode) else "other"
    readable, _, _ = select.select([0], [], [], 0)
    return kind, not readable  # readable at once: ended (or written to)


def main(argv):
    out = os.open(RECORD, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    kind, open_ = stdin_state()
    try:
        with open(os.path.join(os.path.dirname(argv[0]), "kind.txt")) as archive:
            came_from = archive.read().strip()
    except OSError:
        came_from = None
    mode = os.stat(argv[0]).st_mode & 0o7777
    record(out, argv=argv[1:], archive=came_from, mode=oct(mode), stdin=kind, stdin_open=open_)
    pipe = os.open(argv[1], os.O_RDONLY | os.O_NONBLOCK)
    keeper = os.open(argv[1], os.O_WRONLY | os.O_NONBLOCK)
    record(out, listening=argv[1])
    pending = b""
    watched = [pipe, 0]
    while True:
        ready, _, _ = select.select(watched, [], [])
        if pipe in ready:
            try:
                pending += os.read(pipe, 4096)
            except BlockingIOError:
                pass
            *lines, pending = pending.split(b"\n")
            for line in lines:
                record(out, line=line.decode(errors="replace"))
        if 0 in ready:
            data = os.read(0, 4096)
            if not data:
                record(out, stdin_closed=True)
                break
            record(out, stdin_data=data.decode(errors="replace"))
    os.close(keeper)
    os.close(pipe)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
