#!/bin/sh
# Runs a pytest command (the arguments) on board scenarios in a temporary folder of its own:
# removed when the command passes; kept when it fails, where the failures' reports name each
# scenario's folder.
set -u
base=$(mktemp -d "${TMPDIR:-/tmp}/board-scenarios.XXXXXX") || exit 1
"$@" --basetemp "$base"
status=$?
if [ "$status" -eq 0 ] || [ "$status" -eq 5 ]; then
    rm -rf "$base"
else
    echo "board scenarios' folders kept under $base"
fi
exit "$status"
