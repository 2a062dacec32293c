#!/bin/sh
# Fails when any given ELF file has a NEEDED entry for the C++ runtime, or
# cannot be read at all (an unreadable file must not pass for a clean one).
status=0
for f in "$@"; do
    if ! dynamic=$(readelf -d "$f" 2>&1); then
        echo "FAIL: $f: $dynamic" >&2
        status=1
        continue
    fi
    needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    echo "$f: $needed"
    case " $needed " in
        *libstdc++*|*libc++*) echo "FAIL: $f needs a shared C++ runtime" >&2; status=1 ;;
    esac
done
exit $status
