#!/bin/sh
# Round trips per second of two builds of bench/bus_roundtrip (each with its
# own broker), run in turn A B A B ..., so that a drift of the machine's
# speed affects both alike. Prints every pair, then the median rate of each
# and the median of the per-pair ratios B/A.
# Usage: bench/bus_roundtrip_compare.sh <build A> <build B> [rounds] [calls] [filter]
# TASKSET=CPUS runs every process on those processors (taskset -c CPUS).
set -eu
a=${1:?build dir A}
b=${2:?build dir B}
rounds=${3:-9}
calls=${4:-20000}
filter=${5:-BM_call_with_reply}
out=$(mktemp -d /tmp/bus-rt-compare-XXXXXX)
trap 'rm -rf "$out"' EXIT

# rate BUILD: calls per second of one run.
rate() {
    if [ -n "${TASKSET:-}" ]; then
        set -- taskset -c "$TASKSET" "$1/bench/bus_roundtrip"
    else
        set -- "$1/bench/bus_roundtrip"
    fi
    BUS_ROUNDTRIP_CALLS=$calls "$@" --benchmark_filter="$filter" 2>/dev/null |
        sed -n 's/.*items_per_second=\([0-9.]*\)\([kM]\{0,1\}\)\/s.*/\1 \2/p' |
        awk '{ m = $2 == "k" ? 1e3 : $2 == "M" ? 1e6 : 1; printf "%.0f\n", $1 * m }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

i=0
while [ "$i" -lt "$rounds" ]; do
    i=$((i + 1))
    ra=$(rate "$a")
    rb=$(rate "$b")
    echo "$ra" >>"$out/a"
    echo "$rb" >>"$out/b"
    awk -v a="$ra" -v b="$rb" 'BEGIN { printf "%.4f\n", b / a }' >>"$out/ratio"
    printf 'round %d: A %s/s  B %s/s  B/A %s\n' "$i" "$ra" "$rb" "$(tail -1 "$out/ratio")"
done
printf '%s, %s calls, %s rounds%s\n' "$filter" "$calls" "$rounds" "${TASKSET:+, taskset -c $TASKSET}"
printf 'median A %s/s  B %s/s  B/A %s (min %s, max %s)\n' "$(median <"$out/a")" "$(median <"$out/b")" \
    "$(median <"$out/ratio")" "$(sort -g "$out/ratio" | head -1)" "$(sort -g "$out/ratio" | tail -1)"
