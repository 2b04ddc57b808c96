# Background jobs with their output kept apart, for scripts/test and scripts/test-board-builds:
#   job NAME COMMAND...   runs COMMAND in the background, its output in build-logs/NAME.log
#   finish NAME...        waits for the jobs in turn, shows each one's output; fails if any failed
# NAME is a shell name (letters, digits, _). Sourced with "." from the repository's root.
jobs_logs=build-logs
mkdir -p "$jobs_logs"

job() {
    name=$1
    shift
    ( start=$(date +%s)
      if "$@" > "$jobs_logs/$name.log" 2>&1; then status=0; else status=$?; fi
      echo "=== $name: status $status in $(($(date +%s) - start)) s" >> "$jobs_logs/$name.log"
      exit "$status" ) &
    eval "job_pid_$name=\$!"
}

finish() {
    failed=""
    for name in "$@"; do
        eval "pid=\$job_pid_$name"
        wait "$pid" || failed="$failed $name"
        cat "$jobs_logs/$name.log"
    done
    [ -z "$failed" ] || { echo "failed:$failed" >&2; return 1; }
}
