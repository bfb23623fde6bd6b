#!/usr/bin/env bash
# Starts the stop probe (a Windows program) under Wine, sends its process
# SIGINT once it has taken the stop events, and expects it to report an
# interrupt and exit 0: Ctrl+C as a console sees it. Usage: stop_events_test.sh
# PROBE.exe, with WINEPREFIX set and Wine's background services running.
set -euo pipefail
probe=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT

/usr/lib/wine/wine64 "$probe" </dev/null >"$out" 2>&1 &
pid=$!
# Liveness bound: Wine starts a program within seconds.
for _ in $(seq 300); do
    grep -q '^ready' "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q '^ready' "$out"; then
    echo "the probe never took the stop events:" >&2
    cat "$out" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
fi
kill -INT "$pid"
status=0
wait "$pid" || status=$?
if [[ $status -ne 0 ]] || ! grep -q '^interrupt' "$out"; then
    echo "expected an interrupt and exit status 0, got status $status:" >&2
    cat "$out" >&2
    exit 1
fi
