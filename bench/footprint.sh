#!/bin/sh
# What the daemon and the library cost on a router: their stripped sizes in
# the platform-style build (libubox and libubus as shared libraries, as on
# OpenWrt), a breakdown by section, by object and by symbol, and the idle
# daemon's resident memory by mapping (/proc/PID/smaps), beside a program
# that does nothing but links what the daemon links. Reports figures only.
# Usage: bench/footprint.sh [work dir]   (default: build-footprint)
# FOOTPRINT_CMAKE_ARGS adds configure arguments; DIAG_JOBS bounds the build (3).
set -eu
cd "$(dirname "$0")/.."
work=$(mkdir -p "${1:-build-footprint}" && cd "${1:-build-footprint}" && pwd)
jobs=${DIAG_JOBS:-3}
platform=$work/platform
bundled=$work/bundled

configure_and_build() {
    dir=$1; shift
    # shellcheck disable=SC2086
    # No build-tree run path: the binaries are measured as they ship (the run
    # path string alone can move the data segment onto another page).
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDIAG_TESTS=OFF -DDIAG_BENCH=OFF \
        -DCMAKE_SKIP_RPATH=ON ${FOOTPRINT_CMAKE_ARGS:-} "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log" >&2; exit 1; }
    cmake --build "$dir" -j "$jobs" --target diagnosticsd diagnostics ubusd ubus_cli >"$dir.build.log" 2>&1 ||
        { tail -30 "$dir.build.log" >&2; exit 1; }
}
mkdir -p "$platform" "$bundled"
configure_and_build "$platform" -DDIAG_BUS_SHARED=ON
configure_and_build "$bundled" -DDIAG_BUS_SHARED=OFF

stripped=$work/stripped
mkdir -p "$stripped"
# stripped_size FILE: the size of a stripped copy (kept in $stripped).
stripped_size() {
    strip -o "$stripped/$(basename "$1")" "$1"
    stat -c %s "$stripped/$(basename "$1")"
}

daemon=$platform/daemon/diagnosticsd
library=$(readlink -f "$platform/lib/libdiagnostics.so")
d=$(stripped_size "$daemon")
l=$(stripped_size "$library")
echo "== stripped sizes, platform-style build (bytes)"
printf '%-28s %7d\n' diagnosticsd "$d" "$(basename "$library")" "$l"
awk -v s=$((d + l)) 'BEGIN { printf "%-28s %7d  (%.1f KiB)\n", "daemon + library", s, s / 1024 }'
for f in "$platform"/bus/libubox.so "$platform"/bus/libubus.so; do
    [ -e "$f" ] && printf '%-28s %7d  (bundled bus, shared)\n' "$(basename "$f")" "$(stripped_size "$(readlink -f "$f")")"
done
echo "== stripped sizes, bundled bus linked in (bytes)"
for f in "$bundled/daemon/diagnosticsd" "$bundled/bus/ubusd"; do
    mkdir -p "$stripped/bundled"
    strip -o "$stripped/bundled/$(basename "$f")" "$f"
    printf '%-28s %7d\n' "$(basename "$f")" "$(stat -c %s "$stripped/bundled/$(basename "$f")")"
done

echo "== sections of the stripped daemon and library (bytes)"
for f in "$stripped/diagnosticsd" "$stripped/$(basename "$library")"; do
    echo "-- $(basename "$f")"
    size -A "$f" | awk 'NR > 2 && $2 > 0 { printf "  %-20s %7d\n", $1, $2 }'
done

# The kept input sections per object, from a link map of the same link.
echo "== by object: bytes kept in the link (code+rodata / data / bss)"
for target in diagnosticsd diagnostics; do
    map=$work/$target.map
    cmd=$(ninja -C "$platform" -t commands "$target" | grep -- ' -o ' | tail -1 | sed "s| -o | -Wl,-Map=$map -o |")
    (cd "$platform" && sh -c "$cmd") >/dev/null 2>&1
    echo "-- $target"
    awk '
        function hex(s,    i, v, c) {
            v = 0; s = tolower(substr(s, 3))
            for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)); v = v * 16 + c - 1 }
            return v
        }
        /^Linker script and memory map/ { on = 1; next }
        !on { next }
        /^\.[a-zA-Z_.]+/ { out = $1 }              # an output section
        /^ \.[^ ]+$/ { pending = $1; next }          # input section name alone on its line
        {
            if (pending != "") { line = pending " " $0; pending = "" } else line = $0
            n = split(line, f, " ")
            if (n < 4 || f[2] !~ /^0x/ || f[3] !~ /^0x/) next
            size = hex(f[3]); if (!size) next
            obj = f[4]; sub(/.*\//, "", obj)
            if (out ~ /^\.(plt|got|dynamic)/) obj = "(linker: PLT and GOT)"
            kind = out ~ /^\.(text|rodata|init|fini|plt)/ ? "code" : out ~ /bss/ ? "bss" : out ~ /^\.(data|got|init_array|fini_array)/ ? "data" : ""
            if (kind == "") next
            total[obj] += size; part[obj, kind] += size
        }
        END {
            for (o in total) printf "  %7d %7d %7d  %s\n", part[o, "code"], part[o, "data"], part[o, "bss"], o
        }' "$map" | sort -rn | head -25
done

echo "== largest symbols (bytes, unstripped: t = code, d/b = data, r = read-only)"
for f in "$daemon" "$library"; do
    echo "-- $(basename "$f")"
    nm -S -t d --size-sort -C "$f" | tail -15 | awk '{ size = $2 + 0; $1 = $2 = ""; printf "  %6d%s\n", size, $0 }' |
        sort -rn
done

# Idle resident memory: a broker and the daemon in a private mount and network
# namespace (nothing can leave it), /run on a tmpfs for the bus socket, the
# namespace's own resolv.conf and hosts.
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
    echo "== idle RSS: needs root and unshare; skipped"
    exit 0
fi
probe=$work/idle.c
printf '#include <unistd.h>\nint main(void) { pause(); return 0; }\n' >"$probe"
cc -Os -o "$work/idle-libsafec" "$probe" -Wl,--no-as-needed $(pkg-config --libs libsafec)

# rss_of LABEL DAEMON_TREE COMMAND...: the mappings and total of COMMAND once idle.
rss_of() {
    label=$1 tree=$2; shift 2
    unshare -m -n --propagation private sh -eu -c '
        mount -t tmpfs tmpfs /run
        mkdir -p /run/ubus /run/netns-files
        : >/run/netns-files/resolv.conf
        printf "127.0.0.1 localhost\n::1 localhost\n" >/run/netns-files/hosts
        mount --bind /run/netns-files/resolv.conf /etc/resolv.conf
        mount --bind /run/netns-files/hosts /etc/hosts
        ip link set lo up 2>/dev/null || true
        tree=$1; shift
        export LD_LIBRARY_PATH="$tree/lib:$tree/bus"
        pid= broker=
        trap '"'"'kill $pid $broker 2>/dev/null || true'"'"' EXIT
        "$tree/bus/ubusd" -s /var/run/ubus/ubus.sock & broker=$!
        i=0; while [ ! -S /var/run/ubus/ubus.sock ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i + 1)); done
        "$@" >/dev/null 2>&1 & pid=$!
        case "$1" in
        *diagnosticsd) "$tree/bus/ubus" -s /var/run/ubus/ubus.sock wait_for diagnosticsd -t 10 ;;
        *) sleep 0.5 ;;
        esac
        sleep 0.2
        sed -n "s/^Rss: *\([0-9]*\) kB/\1/p" /proc/$pid/smaps_rollup >/run/total
        awk "/^[0-9a-f]+-[0-9a-f]+ /{ name = \$6 == \"\" ? \"[anon]\" : \$6; sub(/.*\\//, \"\", name) }
             /^Rss:/ { rss[name] += \$2 }
             END { for (n in rss) if (rss[n]) printf \"  %6d kB  %s\\n\", rss[n], n }" /proc/$pid/smaps | sort -rn
        echo "  total $(cat /run/total) kB"
        kill $pid $broker
        pid= broker=
        wait 2>/dev/null || true
    ' rss "$tree" "$@" | sed "1i -- $label"
}
echo "== idle RSS by mapping (kB)"
rss_of "diagnosticsd, bundled bus linked in" "$bundled" "$bundled/daemon/diagnosticsd"
rss_of "diagnosticsd, platform-style (shared libubox, libubus)" "$platform" "$platform/daemon/diagnosticsd"
rss_of "a program that does nothing, linked with libsafec" "$bundled" "$work/idle-libsafec"
