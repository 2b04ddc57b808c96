"""Tools that fail on cue inside the sandbox: stand-ins for dd, tar, busybox, bmaptool and ls put
first on PATH. Every call runs the real tool, except the one the rule names."""

import os
from pathlib import Path

BIN = "/opt/faults/bin"
TOOLS = ("dd", "tar", "busybox", "bmaptool", "ls")
PATH = f"{BIN}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# TOOL_TRACE: a file that gets a line "TOOL ARGUMENTS" for every call.
# FAULT_TOOL: the tool; FAULT_MATCH: a shell pattern for its arguments; FAULT_NTH: which
# matching call fails (from 1); FAULT_CUT: for dd, the bytes that reach the output first.
SCRIPT = r'''#!/bin/sh
tool=${0##*/}
real=/usr/bin/$tool
[ -z "$TOOL_TRACE" ] || echo "$tool $*" >> "$TOOL_TRACE"
[ "$tool" = "$FAULT_TOOL" ] || exec "$real" "$@"
case "$*" in
$FAULT_MATCH) ;;
*) exec "$real" "$@" ;;
esac
calls=/tmp/.fault_calls
n=$(( $(cat "$calls" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$calls"
[ "$n" = "${FAULT_NTH:-1}" ] || exec "$real" "$@"
echo "fault: $tool $* fails" >&2
if [ "$tool" = dd ] && [ -n "$FAULT_CUT" ]; then
    "$real" "$@" count="$FAULT_CUT" iflag=count_bytes 2>/dev/null
fi
exit 1
'''


def fault_tools(where, tool=None, match="*", nth=1, cut=None, trace=None):
    """files and env for simboard.run: `tool`'s `nth` call whose arguments match
    `match` fails; a dd call with `cut` copies that many bytes first. No tool: none
    fails. trace: a path in the sandbox that gets a line for every call."""
    where = Path(where)
    where.mkdir(parents=True, exist_ok=True)
    script = where / "fault_tool"
    script.write_text(SCRIPT)
    os.chmod(script, 0o755)
    files = {f"{BIN}/{name}": script for name in TOOLS}
    env = {"PATH": PATH, "FAULT_TOOL": tool or "", "FAULT_MATCH": match, "FAULT_NTH": str(nth)}
    if trace:
        env["TOOL_TRACE"] = trace
    if cut is not None:
        env["FAULT_CUT"] = str(cut)
    return files, env
