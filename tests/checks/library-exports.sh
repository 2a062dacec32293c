#!/bin/sh
# Fails when libdiagnostics.so defines a dynamic symbol beyond its public
# routines and globals (unversioned, as existing callers were linked against
# them) and the entry points it shares with the daemon (namespace diag, in
# the version node DIAG_PRIVATE_<release>), or when a public one is missing or versioned.
# Usage: library-exports.sh LIBRARY
lib=$1
public="G diag_console_log diag_log icmp_checksum kolm_nslookup kolm_ping kolm_ping6
kolm_traceroute kolm_traceroute6 unlibdiagnosticsLogLevel unlibdiagnosticsLogType"
if ! table=$(readelf --dyn-syms -W "$lib" 2>&1); then
    echo "FAIL: $lib: $table" >&2
    exit 1
fi
# Defined symbols only (a section index, not UND), without the version
# node's own name (ABS) and the section symbols some targets' linkers add.
defined=$(echo "$table" |
    awk '$1 ~ /^[0-9]+:$/ && $4 != "SECTION" && $7 != "UND" && $7 != "ABS" { print $8 }')
status=0
for name in $defined; do
    case "$name" in
    _ZN4diag*@@DIAG_PRIVATE_[0-9]*.[0-9]*.[0-9]* | _ZNK4diag*@@DIAG_PRIVATE_[0-9]*.[0-9]*.[0-9]*) ;;
    *@*) echo "FAIL: $name: not a public name, or versioned" >&2; status=1 ;;
    *)
        case " $(echo $public) " in
        *" $name "*) ;;
        *) echo "FAIL: $name is exported but is not public" >&2; status=1 ;;
        esac
        ;;
    esac
done
for name in $public; do
    echo "$defined" | grep -qx "$name" || { echo "FAIL: public $name is not exported unversioned" >&2; status=1; }
done
[ $status = 0 ] && echo "$lib: $(echo "$defined" | wc -l) exports, as expected"
exit $status
