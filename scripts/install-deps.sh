#!/bin/sh
# Installs what a fresh Debian 12 machine lacks to build, test and demo the project.
# Idempotent: packages already present are left alone.
set -eu

PACKAGES="
build-essential cmake pkg-config ninja-build
clang libclang-rt-14-dev
libsafec-dev libjson-c-dev libc-ares-dev
libgtest-dev libgmock-dev googletest libbenchmark-dev
python3 python3-pytest
iproute2 nftables dnsmasq-base traceroute tcpdump iputils-ping netbase
mtr-tiny vde2 bind9-dnsutils musl-tools
procps util-linux binutils shellcheck hyperfine strace
chromium chromium-driver python3-selenium
"

# missing_of PACKAGE...: prints those not installed (a "=version" suffix is
# ignored for the check, kept for apt).
missing_of() {
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "${p%%=*}" 2>/dev/null | grep -q "install ok installed"; then
            printf ' %s' "$p"
        fi
    done
}

# need_root WHAT LIST: installing needs root.
need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "install-deps: missing $1:$2 (run as root)" >&2
        exit 1
    fi
}

export DEBIAN_FRONTEND=noninteractive

# shellcheck disable=SC2086
missing=$(missing_of $PACKAGES)
if [ -n "$missing" ]; then
    need_root packages "$missing"
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
fi

# Foreign architectures for the cross stage: DIAG_CROSS_ARCHES lists Debian
# architecture names (s390x, armhf); empty or unset installs none of it.
# Each gets its cross compiler, the -dev libraries the build links against,
# and the runtime libraries qemu-user needs to run the tests.
cross_arches=${DIAG_CROSS_ARCHES:-}
if [ -n "$cross_arches" ]; then
    cross_packages="qemu-user-static"
    for arch in $cross_arches; do
        case $arch in
            s390x) triplet=s390x-linux-gnu ;;
            armhf) triplet=arm-linux-gnueabihf ;;
            *) echo "install-deps: no cross toolchain known for $arch" >&2; exit 1 ;;
        esac
        cross_packages="$cross_packages g++-$triplet"
        # Multiarch needs every architecture's libc6 at one version: pin the
        # foreign ones to the native, or apt would pull a newer native libc too.
        cross_packages="$cross_packages libc6:$arch=$(dpkg-query -W -f='${Version}' libc6)"
        for p in libstdc++6 libsafec-dev libjson-c-dev libc-ares-dev libgtest-dev libgmock-dev; do
            cross_packages="$cross_packages $p:$arch"
        done
    done
    # shellcheck disable=SC2086
    cross_missing=$(missing_of $cross_packages)
    if [ -n "$cross_missing" ]; then
        need_root "cross packages" "$cross_missing"
        added=""
        for arch in $cross_arches; do
            if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
                dpkg --add-architecture "$arch"
                added=yes
            fi
        done
        [ -z "$added" ] || apt-get update -q
        # shellcheck disable=SC2086
        apt-get install -y -q --no-install-recommends $cross_missing
    fi
fi
