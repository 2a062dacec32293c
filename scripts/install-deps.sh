#!/bin/sh
# Installs what a fresh Debian 12 machine lacks to build, test and demo the project.
# Idempotent: packages already present are left alone.
set -eu

PACKAGES="
build-essential cmake pkg-config ninja-build
clang libclang-rt-14-dev
libsafec-dev libjson-c-dev
libgtest-dev libgmock-dev googletest libbenchmark-dev
python3 python3-pytest
iproute2 nftables dnsmasq-base traceroute tcpdump iputils-ping netbase
procps util-linux binutils shellcheck hyperfine strace
chromium chromium-driver python3-selenium
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "install-deps: missing packages:$missing (run as root)" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
fi
