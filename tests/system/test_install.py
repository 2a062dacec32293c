"""`cmake --install` into a staging tree, then a program built the way another
package would build it (installed header, pkg-config) runs against the
installed library."""
import filecmp
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

import pytest

from harness import Sandbox, Topology

SOURCE = pathlib.Path(os.environ.get("DIAG_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD = pathlib.Path(os.environ.get("DIAG_BUILD_DIR", SOURCE / "build"))
# Not a system prefix: pkg-config would drop a system include directory from
# its output and the program would find the header only by luck.
PREFIX = "/opt/diagnostics"

PROGRAM = r"""
#include <diagnostics.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void)
{
    /* RFC 1071's worked example: the words sum to 0xddf2. */
    static const unsigned char words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    static const unsigned char odd[] = {0x01};
    int sum = icmp_checksum(words, sizeof words);
    int sum_odd = icmp_checksum(odd, sizeof odd);
    printf("checksum %04x %04x\n", (unsigned)sum, (unsigned)sum_odd);

    traceroute_result r;
    memset(&r, 0, sizeof r);
    int rc = kolm_traceroute("-m 2 -w 1 127.0.0.1", 40, &r);
    printf("traceroute %d %s %d\n", rc, r.state, (int)r.numOfHops);
    free(r.pxRouteHops);
    return 0;
}
"""


def cache_value(name, default=None):
    for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
        match = re.match(rf"^{name}:[A-Z]+=(.*)$", line)
        if match:
            return match.group(1)
    return default


def under(root, directory):
    """Where an installed directory (relative to the prefix or absolute) lands in root."""
    path = pathlib.PurePosixPath(directory)
    if not path.is_absolute():
        path = pathlib.PurePosixPath(PREFIX) / path
    return root / path.relative_to("/")


def daemon_in_tree():
    """Whether this tree has the daemon target at all (its sources are globbed)."""
    return any((SOURCE / "daemon").glob("*.cpp"))


def readelf_dynamic(path):
    return subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def staged():
    # Outside /tmp: the sandboxes below mount their own /tmp over it.
    root = pathlib.Path(tempfile.mkdtemp(prefix="install-test-", dir=BUILD))
    try:
        subprocess.run(["cmake", "--install", str(BUILD), "--prefix", PREFIX],
                       check=True, capture_output=True, text=True, env={**os.environ, "DESTDIR": str(root)})
        yield root
    finally:
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def dirs(staged):
    libdir = cache_value("CMAKE_INSTALL_LIBDIR", "lib")
    return {
        "lib": under(staged, libdir),
        "sbin": under(staged, cache_value("CMAKE_INSTALL_SBINDIR", "sbin")),
        "bin": under(staged, cache_value("CMAKE_INSTALL_BINDIR", "bin")),
        "include": under(staged, cache_value("CMAKE_INSTALL_INCLUDEDIR", "include")),
        "pkgconfig": under(staged, libdir) / "pkgconfig",
    }


def test_library_with_soname(dirs):
    lib = dirs["lib"]
    real = lib / "libdiagnostics.so.1.0.0"
    assert real.is_file() and not real.is_symlink()
    assert os.readlink(lib / "libdiagnostics.so.1") == "libdiagnostics.so.1.0.0"
    assert os.readlink(lib / "libdiagnostics.so") == "libdiagnostics.so.1"
    assert "Library soname: [libdiagnostics.so.1]" in readelf_dynamic(real)


def test_header_is_the_public_one(dirs):
    assert filecmp.cmp(dirs["include"] / "diagnostics.h", SOURCE / "lib" / "include" / "diagnostics.h",
                       shallow=False)


def test_daemon_installed_without_build_tree_paths(dirs):
    if not daemon_in_tree():
        pytest.skip("this tree has no daemon sources yet")
    daemon = dirs["sbin"] / "diagnosticsd"
    assert daemon.is_file() and os.access(daemon, os.X_OK)
    # An installed binary that still searches the build tree would load
    # whatever library sits there instead of the installed one.
    for binary in [daemon, dirs["lib"] / "libdiagnostics.so.1.0.0"]:
        assert str(BUILD.resolve()) not in readelf_dynamic(binary)


def test_bundled_bus_only_when_built(dirs):
    built = {name: (BUILD / "bus" / name).exists() for name in ("ubusd", "ubus")}
    if cache_value("DIAG_BUS") == "system":
        assert not any(built.values())
    for name, present in built.items():
        assert (dirs["bin"] / name).exists() == present, name


def test_systemd_units_name_the_installed_paths(staged, dirs):
    if cache_value("DIAG_INSTALL_SYSTEMD") != "ON":
        pytest.skip("the build was configured without DIAG_INSTALL_SYSTEMD")
    units = under(staged, cache_value("DIAG_SYSTEMD_UNITDIR", "lib/systemd/system"))
    expected = {}
    if daemon_in_tree():
        expected["diagnosticsd.service"] = f"ExecStart={PREFIX}/{cache_value('CMAKE_INSTALL_SBINDIR', 'sbin')}/diagnosticsd"
    if (BUILD / "bus" / "ubusd").exists():
        # The broker reads the ACL files where they were installed.
        acldir = cache_value("DIAG_UBUS_ACLDIR", "share/acl.d")
        expected["ubusd.service"] = f"ExecStart={PREFIX}/{cache_value('CMAKE_INSTALL_BINDIR', 'bin')}/ubusd" \
            f" -A {PREFIX}/{acldir}"
    for name, line in expected.items():
        text = (units / name).read_text()
        assert line in text.splitlines()
        assert not re.search(r"@[A-Z_]+@", text)
    if daemon_in_tree():
        tmpfiles = under(staged, cache_value("DIAG_TMPFILESDIR", "lib/tmpfiles.d")) / "diagnosticsd.conf"
        assert "/tmp/diagnostics" in tmpfiles.read_text()
        sysusers = under(staged, cache_value("DIAG_SYSUSERSDIR", "lib/sysusers.d")) / "diagnosticsd.conf"
        assert filecmp.cmp(sysusers, SOURCE / "packaging" / "systemd" / "diagnosticsd.sysusers", shallow=False)
        acls = under(staged, cache_value("DIAG_UBUS_ACLDIR", "share/acl.d"))
        assert sorted(p.name for p in acls.iterdir()) == ["diagnosticsd-daemon.json", "diagnosticsd.json"]


def pkg_config(staged, dirs, *args):
    env = {**os.environ,
           # Only the staged file, never an installed copy of the library.
           "PKG_CONFIG_LIBDIR": str(dirs["pkgconfig"]),
           "PKG_CONFIG_PATH": "",
           "PKG_CONFIG_SYSROOT_DIR": str(staged)}
    return subprocess.run(["pkg-config", *args, "libdiagnostics"], check=True,
                          capture_output=True, text=True, env=env).stdout.split()


def test_pkg_config_file(staged, dirs):
    text = (dirs["pkgconfig"] / "libdiagnostics.pc").read_text()
    assert f"prefix={PREFIX}" in text.splitlines()
    version = re.search(r"project\s*\(\s*\w+\s+VERSION\s+([0-9.]+)", (SOURCE / "CMakeLists.txt").read_text())
    assert pkg_config(staged, dirs, "--modversion") == [version.group(1)]
    flags = pkg_config(staged, dirs, "--cflags", "--libs")
    assert f"-I{dirs['include']}" in flags and f"-L{dirs['lib']}" in flags and "-ldiagnostics" in flags


def test_program_builds_and_runs_against_the_installed_library(staged, dirs, tmp_path):
    source = tmp_path / "probe.c"
    source.write_text(PROGRAM)
    program = tmp_path / "probe"
    # Built as C: the public header must not need a C++ compiler.
    compiler = os.environ.get("CC") or shutil.which("cc") or "gcc"
    subprocess.run([compiler, "-std=c11", "-Wall", "-Wextra", "-Werror", str(source), "-o", str(program),
                    *pkg_config(staged, dirs, "--cflags", "--libs")], check=True)

    if os.geteuid() != 0:
        pytest.skip("kolm_traceroute needs root for its raw socket")
    hosts, resolv = tmp_path / "hosts", tmp_path / "resolv.conf"
    hosts.write_text("127.0.0.1 localhost\n")
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    # A network namespace of its own with only loopback, and its own hosts and
    # resolver files, so no probe or lookup leaves it.
    script = f"""
set -e
ip link set lo up
sysctl -q -w net.ipv4.icmp_ratemask=0
mount --bind {hosts} /etc/hosts
mount --bind {resolv} /etc/resolv.conf
exec {program}
"""
    env = {**os.environ, "LD_LIBRARY_PATH": str(dirs["lib"])}
    result = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", script],
                            capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "checksum 220d feff" in lines
    traced = next(l for l in lines if l.startswith("traceroute ")).split()
    assert traced[1:3] == ["0", "Complete"], result.stdout + result.stderr
    assert int(traced[3]) >= 1


def wait_for(what, ready, proc, timeout=10):
    deadline = time.monotonic() + timeout
    while not ready():
        assert proc.poll() is None, f"{what} exited with {proc.returncode}"
        assert time.monotonic() < deadline, f"{what} not ready after {timeout}s"
        time.sleep(0.05)


def test_installed_binaries_serve_a_ping(dirs):
    """The installed broker, daemon and CLI work together with nothing of the
    build tree: the daemon finds the installed library by its SONAME."""
    if not daemon_in_tree() or not (dirs["bin"] / "ubusd").exists():
        pytest.skip("needs the daemon and the bundled broker and CLI")
    env = {**os.environ, "LD_LIBRARY_PATH": str(dirs["lib"])}
    ubus = str(dirs["bin"] / "ubus")
    with Topology() as topo:
        host = topo.add_host("a")
        with Sandbox(host) as sb:
            broker = sb.popen([str(dirs["bin"] / "ubusd")], stdin=subprocess.DEVNULL)
            wait_for("ubusd", lambda: sb.exists("/var/run/ubus/ubus.sock"), broker)
            daemon = sb.popen([str(dirs["sbin"] / "diagnosticsd")], env=env, stdin=subprocess.DEVNULL)
            wait_for("diagnosticsd",
                     lambda: "diagnosticsd" in sb.run([ubus, "list"], check=False).stdout.split(), daemon)
            r = sb.run([ubus, "call", "diagnosticsd", "ping", '{"host":"127.0.0.1","count":2}'], check=False)
            assert r.returncode == 0, r.stdout + r.stderr
            assert sb.read("/tmp/diagnostics/ping_status_file") == \
                "state:Success host:127.0.0.1 succ_count:2 fail_count:0 repeat:0 \n"
