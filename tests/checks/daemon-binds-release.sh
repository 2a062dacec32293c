#!/bin/sh
# Fails unless the daemon asks for the library's private entry points of
# exactly this release (so another release of the library refuses to load
# under it), and for nothing of the library's in any other version node.
# Usage: daemon-binds-release.sh DAEMON VERSION
daemon=$1 version=$2
if ! info=$(readelf -V -W "$daemon" 2>&1); then
    echo "FAIL: $daemon: $info" >&2
    exit 1
fi
nodes=$(echo "$info" | grep -o 'Name: DIAG_PRIVATE[^ ]*' | sed 's/Name: //' | sort -u)
if [ "$nodes" != "DIAG_PRIVATE_$version" ]; then
    echo "FAIL: $daemon needs the private nodes '$nodes', expected DIAG_PRIVATE_$version" >&2
    exit 1
fi
echo "$daemon binds DIAG_PRIVATE_$version"
