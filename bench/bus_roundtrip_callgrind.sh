#!/bin/sh
# Instructions per round trip of the caller, the broker and the owner in
# bench/bus_roundtrip, counted by callgrind (repeatable, whatever else the
# machine does): two runs of N and 3N calls, and the difference divided by
# 2N, so that start-up and tear-down drop out.
# Usage: bench/bus_roundtrip_callgrind.sh <build dir> [N] [benchmark filter]
set -eu
build=${1:?build dir}
n=${2:-2000}
filter=${3:-BM_call_with_reply}
out=$(mktemp -d /tmp/bus-rt-callgrind-XXXXXX)
trap 'rm -rf "$out"' EXIT

# count CALLS: writes "<role> <instructions>" lines to $out/CALLS.
count() {
    mkdir -p "$out/$1"
    BUS_ROUNDTRIP_CALLS=$1 valgrind -q --tool=callgrind --trace-children=yes \
        --callgrind-out-file="$out/$1/cg.%p" "$build/bench/bus_roundtrip" \
        --benchmark_filter="$filter" >/dev/null 2>&1
    first=$(ls "$out/$1" | sed 's/^cg\.//' | sort -n | head -1)
    for f in "$out/$1"/cg.*; do
        if grep -q '^cmd:.*ubusd' "$f"; then role=broker
        elif [ "${f##*.}" = "$first" ]; then role=caller
        else role=owner; fi
        echo "$role $(sed -n 's/^summary: //p' "$f")"
    done | sort >"$out/$1.txt"
}

count "$n"
count $((3 * n))
join "$out/$n.txt" "$out/$((3 * n)).txt" |
    awk -v n="$n" '{ printf "%-7s %8.0f instructions/round trip\n", $1, ($3 - $2) / (2 * n) }'
