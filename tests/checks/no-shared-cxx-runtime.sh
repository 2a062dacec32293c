#!/bin/sh
# Fails when any given ELF file has a NEEDED entry for the C++ runtime.
status=0
for f in "$@"; do
    needed=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    echo "$f: $(echo $needed)"
    case " $(echo $needed) " in
        *libstdc++*|*libc++*) echo "FAIL: $f needs a shared C++ runtime" >&2; status=1 ;;
    esac
done
exit $status
