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

# foreign_has_version PACKAGE ARCH: the archive has ARCH's PACKAGE at the
# version installed natively (multiarch wants one version for all).
foreign_has_version() {
    native=$(dpkg-query -W -f='${Version}' "$1:$(dpkg --print-architecture)" 2>/dev/null) || return 1
    apt-cache madison "$1:$2" 2>/dev/null | awk -v v="$native" '$3 == v { found = 1 } END { exit !found }'
}

# unpack_cares ARCH TRIPLET: the security archive may carry a newer c-ares
# for some architectures only, and the foreign package then cannot sit beside
# the native one. Its library and pkg-config file (the headers are the
# native ones) are unpacked into the multiarch folder instead, where the
# cross linker and qemu's loader find them.
unpack_cares() {
    [ -e "/usr/lib/$2/libcares.so.2" ] && [ -e "/usr/lib/$2/pkgconfig/libcares.pc" ] && return 0
    need_root "c-ares for $1" " libc-ares2:$1 libc-ares-dev:$1"
    work=$(mktemp -d) && chmod 0755 "$work"
    (cd "$work" && apt-get download -q "libc-ares2:$1" "libc-ares-dev:$1") || { rm -rf "$work"; return 1; }
    for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
    cp -a "$work/root/usr/lib/$2/." "/usr/lib/$2/"
    rm -rf "$work"
}
unpack_arches=""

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
        cross_packages="$cross_packages libc6:$arch=$(dpkg-query -W -f='${Version}' "libc6:$(dpkg --print-architecture)")"
        for p in libstdc++6 libsafec-dev libjson-c-dev libgtest-dev libgmock-dev; do
            cross_packages="$cross_packages $p:$arch"
        done
        if foreign_has_version libc-ares2 "$arch"; then
            cross_packages="$cross_packages libc-ares-dev:$arch"
        else
            unpack_arches="$unpack_arches $arch"
        fi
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
    for arch in $unpack_arches; do
        case $arch in
            s390x) unpack_cares s390x s390x-linux-gnu ;;
            armhf) unpack_cares armhf arm-linux-gnueabihf ;;
        esac
    done
fi
