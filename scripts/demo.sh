#!/bin/sh
# The main job: installs what is missing, builds, and runs diagnosticsd on the
# bundled bus inside a throw-away routed topology (client - r1 - r2 - server),
# then calls "ping" and "tracert" and prints each completion event as it
# arrives, beside its status file. Needs root.
set -eu
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: run as root (it creates network and mount namespaces)" >&2
    exit 1
fi

./scripts/install-deps.sh

jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
build=${DIAG_BUILD_DIR:-build}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs"

# Debian's interpreter: another python3 on PATH may not see Debian's modules.
DIAG_BUILD_DIR=$(cd "$build" && pwd) DIAG_SOURCE_DIR=$(pwd) \
    exec /usr/bin/python3 tests/system/demo.py
