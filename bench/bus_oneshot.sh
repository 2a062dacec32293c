#!/bin/sh
# One-shot "ubus call" processes per second against the bundled broker and
# the test owner of "probe", as scripts on a router use the CLI.
#   bench/bus_oneshot.sh [BUILD_DIR] [RUNS]
# Uses hyperfine when installed, else a timed loop.
set -eu

build=${1:-build}
runs=${2:-500}
ubusd="$build/bus/ubusd"
cli="$build/bus/ubus"
owner="$build/drivers/bus_owner"
for bin in "$ubusd" "$cli" "$owner"; do
    [ -x "$bin" ] || { echo "bus_oneshot: $bin not built" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/bus-oneshot-XXXXXX)
sock="$dir/ubus.sock"
cleanup() {
    if [ -n "${owner_pid:-}" ]; then kill "$owner_pid" 2>/dev/null || true; fi
    if [ -n "${broker_pid:-}" ]; then kill "$broker_pid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM

"$ubusd" -s "$sock" &
broker_pid=$!
i=0
while [ ! -S "$sock" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i + 1)); done
"$owner" -s "$sock" probe >"$dir/owner.out" &
owner_pid=$!
i=0
while ! grep -q ready "$dir/owner.out" 2>/dev/null && [ $i -lt 500 ]; do sleep 0.01; i=$((i + 1)); done

msg='{"host":"x","count":3}'
call_once() { "$cli" -s "$sock" call probe ping "$msg"; }
call_once

if command -v hyperfine >/dev/null 2>&1; then
    hyperfine -N --warmup 20 --runs "$runs" --export-json "$dir/h.json" \
        "$cli -s $sock call probe ping '$msg'" >&2
    mean=$(sed -n 's/.*"mean": *\([0-9.e-]*\).*/\1/p' "$dir/h.json" | head -n1)
    awk -v m="$mean" 'BEGIN { printf "ubus call: %.0f calls/s (mean %.3f ms)\n", 1 / m, m * 1000 }'
else
    start=$(date +%s.%N)
    n=0
    while [ $n -lt "$runs" ]; do call_once; n=$((n + 1)); done
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" -v n="$runs" 'BEGIN { printf "ubus call: %.0f calls/s\n", n / (e - s) }'
fi
