#!/bin/sh
# System calls per round trip of the caller, the broker and the owner in
# bench/bus_roundtrip: traces one benchmark over N calls with strace -ff and
# counts, per process, the calls and the receives that found nothing.
# Usage: bench/bus_roundtrip_syscalls.sh <build dir> [N] [benchmark filter]
set -eu
build=${1:?build dir}
n=${2:-10000}
filter=${3:-BM_call_no_reply}
out=$(mktemp -d /tmp/bus-rt-strace-XXXXXX)
trap 'rm -rf "$out"' EXIT
BUS_ROUNDTRIP_CALLS=$n strace -qq -f -ff -o "$out/t" "$build/bench/bus_roundtrip" \
    --benchmark_filter="$filter" >/dev/null 2>&1
main=$(ls "$out" | sed 's/^t\.//' | sort -n | head -1)
for f in "$out"/t.*; do
    pid=${f##*.}
    if grep -q 'execve(".*ubusd"' "$f"; then role=broker
    elif [ "$pid" = "$main" ]; then role=caller
    elif grep -q 'ubus.sock' "$f" && ! grep -q 'execve' "$f"; then role=owner
    else continue; fi
    awk -v role="$role" -v n="$n" '
        /^[a-z_0-9]+\(/ { name = $0; sub(/\(.*/, "", name); total++; calls[name]++ }
        /^(recvmsg|recvfrom|read)\(.*= -1 EAGAIN/ { empty++ }
        END {
            printf "%-7s %6.2f calls/round trip, %5.2f empty receives;", role, total / n, empty / n
            for (c in calls) if (calls[c] / n >= 0.05) printf " %s %.2f", c, calls[c] / n
            printf "\n"
        }' "$f"
done | sort
