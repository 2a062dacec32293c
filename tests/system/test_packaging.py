"""Checks of the packaging files that can be made off the router: the OpenWrt
recipe, the procd service, the bus access rules and the systemd units."""
import json
import os
import pathlib
import re
import shlex
import shutil
import stat
import subprocess

import pytest

SOURCE = pathlib.Path(os.environ.get("DIAG_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD = pathlib.Path(os.environ.get("DIAG_BUILD_DIR", SOURCE / "build"))
PACKAGING = SOURCE / "packaging"
RECIPE_DIR = PACKAGING / "openwrt" / "diagnosticsd"
FILES = RECIPE_DIR / "files"
INIT = FILES / "diagnosticsd.init"
SYSTEMD = PACKAGING / "systemd"



def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    match = re.search(r"project\s*\(\s*\w+\s+VERSION\s+([0-9.]+)", text)
    assert match, "top CMakeLists.txt declares no project version"
    return match.group(1)


# ---- The OpenWrt recipe ------------------------------------------------------

class Recipe:
    """The parts of a package Makefile these checks need: plain assignments
    (:=, =, ?=, += with continuation lines), define blocks and the rest."""

    def __init__(self, text):
        self.vars, self.defines, self.lines = {}, {}, []
        lines = iter(text.splitlines())
        for line in lines:
            while line.endswith("\\"):
                line = line[:-1] + " " + next(lines, "")
            if line.startswith("define "):
                name = line.split(None, 1)[1].strip()
                body = []
                for inner in lines:
                    if inner.strip() == "endef":
                        break
                    body.append(inner)
                self.defines[name] = body
                continue
            self.lines.append(line)
            match = re.match(r"^([A-Za-z_][A-Za-z0-9_]*)\s*(:=|\?=|\+=|=)\s*(.*)$", line)
            if match:
                name, op, value = match.groups()
                value = " ".join(value.split())
                self.vars[name] = (self.vars.get(name, "") + " " + value).strip() if op == "+=" else value

    def define_var(self, define, name):
        for line in self.defines.get(define, []):
            match = re.match(rf"^\s*{name}\s*:?=\s*(.*)$", line)
            if match:
                return match.group(1).strip()
        return None


@pytest.fixture(scope="module")
def recipe():
    return Recipe((RECIPE_DIR / "Makefile").read_text())


def test_recipe_identity(recipe):
    includes = [l.split()[1] for l in recipe.lines if l.startswith("include ")]
    assert includes == ["$(TOPDIR)/rules.mk", "$(INCLUDE_DIR)/package.mk", "$(INCLUDE_DIR)/cmake.mk"]
    assert recipe.vars["PKG_NAME"] == "diagnosticsd"
    assert recipe.vars["PKG_VERSION"] == project_version()
    assert recipe.vars["PKG_RELEASE"].isdigit() and int(recipe.vars["PKG_RELEASE"]) >= 1
    assert recipe.vars.get("PKG_LICENSE") and recipe.vars.get("PKG_MAINTAINER")
    # The version and name must be known before package.mk is read.
    text = (RECIPE_DIR / "Makefile").read_text()
    assert text.index("PKG_VERSION:=") < text.index("$(INCLUDE_DIR)/package.mk")


def test_recipe_builds_against_the_platform_bus_and_nothing_else(recipe):
    options = recipe.vars["CMAKE_OPTIONS"].split()
    for option in ["-DDIAG_BUS=system", "-DDIAG_TESTS=OFF", "-DDIAG_BENCH=OFF"]:
        assert option in options


@pytest.mark.parametrize("package, depends", [
    ("diagnosticsd", {"+libubox", "+libubus", "+libdiagnostics"}),
    ("libdiagnostics", {"+libsafec", "+libcares"}),
])
def test_recipe_packages(recipe, package, depends):
    assert f"Package/{package}" in recipe.defines
    assert depends <= set((recipe.define_var(f"Package/{package}", "DEPENDS") or "").split())
    assert recipe.define_var(f"Package/{package}", "TITLE")
    assert f"Package/{package}/install" in recipe.defines
    assert f"$(eval $(call BuildPackage,{package}))" in recipe.lines


# Feed package of each shared library a shipped binary may need; the C
# library comes with every image.
FEED_PACKAGES = {"libdiagnostics": "+libdiagnostics", "libsafec": "+libsafec", "libcares": "+libcares",
                 "libubus": "+libubus", "libubox": "+libubox", "libblobmsg_json": "+libblobmsg-json",
                 "libjson-c": "+libjson-c"}
BASE_LIBRARIES = {"libc", "libm", "libpthread", "libdl", "librt", "ld-linux-x86-64", "libgcc_s"}


@pytest.mark.parametrize("package, built", [
    ("diagnosticsd", "daemon/diagnosticsd"),
    ("libdiagnostics", "lib/libdiagnostics.so"),
])
def test_recipe_depends_cover_what_the_binaries_need(recipe, package, built):
    binary = BUILD / built
    if not binary.exists():
        pytest.skip(f"{binary} is not built")
    dynamic = subprocess.run(["readelf", "-d", str(binary)], check=True, capture_output=True, text=True).stdout
    needed = {re.sub(r"\.so(\.\d+)*$", "", name) for name in re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic)}
    depends = set((recipe.define_var(f"Package/{package}", "DEPENDS") or "").split())
    for library in needed - BASE_LIBRARIES:
        assert library in FEED_PACKAGES, f"{package} needs {library}, which no known feed package provides"
        assert FEED_PACKAGES[library] in depends, f"{package} needs {library} but does not depend on it"


def test_the_daemon_pins_the_exact_library_release(recipe):
    # Its private entry points are named per release: another release of the
    # library must not be installed under it.
    pinned = recipe.define_var("Package/diagnosticsd", "EXTRA_DEPENDS")
    assert pinned == "libdiagnostics (=$(PKG_VERSION)-$(PKG_RELEASE))", pinned


# Stand-ins for the build system's helpers, enough to run the recipe's own
# steps here: copying the tree, staging the development files and filling
# each package from a `cmake --install` tree.
STUB_RULES = """\
CP:=cp -fpR
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
"""
STUB_PACKAGE = """\
prepare:
\t$(call Build/Prepare)
installdev:
\t$(call Build/InstallDev,$(STAGING_DIR))
print-cmake-options:
\t@echo $(CMAKE_OPTIONS)
define BuildPackage
install-$(1):
\t$$(call Package/$(1)/install,$(IPKG_DIR)/$(1))
endef
"""


@pytest.fixture(scope="module")
def recipe_make(tmp_path_factory):
    if not shutil.which("make"):
        pytest.skip("make is not installed")
    stub = tmp_path_factory.mktemp("openwrt-stub")
    (stub / "rules.mk").write_text(STUB_RULES)
    (stub / "package.mk").write_text(STUB_PACKAGE)
    (stub / "cmake.mk").write_text("")

    def run(target, **variables):
        args = ["make", "-s", "-C", str(RECIPE_DIR), f"TOPDIR={stub}", f"INCLUDE_DIR={stub}", target]
        args += [f"{k}={v}" for k, v in variables.items()]
        result = subprocess.run(args, capture_output=True, text=True)
        assert result.returncode == 0, result.stdout + result.stderr
        return result.stdout
    return run


def test_recipe_prepares_a_tree_that_configures(recipe_make, tmp_path):
    tree = tmp_path / "src"
    recipe_make("prepare", PKG_BUILD_DIR=tree)
    assert not (tree / "build").exists() and not (tree / ".git").exists()
    # The recipe's own options, except that this host has no platform bus.
    options = ["-DDIAG_BUS=bundled" if o == "-DDIAG_BUS=system" else o
               for o in recipe_make("print-cmake-options").split()]
    assert len(options) == len(set(options))
    result = subprocess.run(["cmake", "-S", str(tree), "-B", str(tmp_path / "cmake"), "-G", "Ninja",
                             "-DCMAKE_INSTALL_PREFIX=/usr", *options], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    # Every option the recipe sets must mean something to the build.
    assert "Manually-specified variables were not used" not in result.stderr, result.stderr


def test_recipe_fills_its_packages(recipe_make, tmp_path):
    install = tmp_path / "install"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", "/usr"], check=True, capture_output=True,
                   env={**os.environ, "DESTDIR": str(install)})
    if not (install / "usr" / "lib" / "libdiagnostics.so.1").exists():
        pytest.skip("this build installs its library elsewhere than usr/lib (multiarch)")
    ipkg, staging = tmp_path / "ipkg", tmp_path / "staging"
    make_vars = {"PKG_INSTALL_DIR": install, "IPKG_DIR": ipkg, "STAGING_DIR": staging}

    recipe_make("installdev", **make_vars)
    for item in ["usr/include/diagnostics.h", "usr/lib/pkgconfig/libdiagnostics.pc",
                 "usr/lib/libdiagnostics.so", "usr/lib/libdiagnostics.so.1"]:
        assert (staging / item).exists(), item

    recipe_make("install-libdiagnostics", **make_vars)
    shipped = sorted(p.name for p in (ipkg / "libdiagnostics" / "usr" / "lib").iterdir())
    # The router gets the runtime library only, not the development link.
    assert shipped == ["libdiagnostics.so.1", "libdiagnostics.so.1.0.0"]

    if not (install / "usr" / "sbin" / "diagnosticsd").exists():
        pytest.skip("the daemon is not built")
    recipe_make("install-diagnosticsd", **make_vars)
    root = ipkg / "diagnosticsd"
    for item, mode in [("usr/sbin/diagnosticsd", 0o755), ("etc/init.d/diagnosticsd", 0o755),
                       ("usr/share/acl.d/diagnosticsd.json", 0o644),
                       ("usr/share/acl.d/diagnosticsd-daemon.json", 0o644),
                       ("etc/capabilities/diagnosticsd.json", 0o644),
                       ("usr/share/rpcd/acl.d/diagnosticsd.json", 0o644),
                       ("www/diagnostics/index.html", 0o644), ("www/diagnostics/diagnostics.js", 0o644),
                       ("www/diagnostics/diagnostics.css", 0o644)]:
        assert stat.S_IMODE((root / item).stat().st_mode) == mode, item
    # The page as it is in the checkout, and nothing it would load from elsewhere.
    page = FILES / "www" / "diagnostics"
    assert sorted(p.name for p in (root / "www" / "diagnostics").iterdir()) == sorted(p.name for p in page.iterdir())


# ---- The procd service ---------------------------------------------------------

def test_init_script_parses():
    subprocess.run(["sh", "-n", str(INIT)], check=True)
    assert INIT.read_text().startswith("#!/bin/sh /etc/rc.common\n")


def test_init_script_shellcheck():
    if not shutil.which("shellcheck"):
        pytest.skip("shellcheck is not installed (scripts/install-deps.sh installs it)")
    result = subprocess.run(["shellcheck", str(INIT)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


# What may already be at /tmp/diagnostics when the service starts, and what
# must survive: the service owns the directory, nothing it points to.
# The daemon's account exists only inside the test's mount namespace.
DAEMON_UID = 64870
ACCOUNTS = f"""
cp /etc/passwd /etc/group /tmp/
echo 'diagnosticsd:x:{DAEMON_UID}:{DAEMON_UID}::/nonexistent:/usr/sbin/nologin' >> /tmp/passwd
echo 'diagnosticsd:x:{DAEMON_UID}:' >> /tmp/group
echo 'diagnostics:x:{DAEMON_UID + 1}:' >> /tmp/group
mount --bind /tmp/passwd /etc/passwd
mount --bind /tmp/group /etc/group
"""
STATUS_DIR_CASES = {
    "absent": ("", []),
    "earlier results": (
        "mkdir -m 0700 /tmp/diagnostics; echo old > /tmp/diagnostics/ping_status_file;"
        " chown -R diagnosticsd: /tmp/diagnostics",
        ["ping_status_file"]),
    "root's directory": (
        "mkdir /tmp/diagnostics; echo old > /tmp/diagnostics/ping_status_file", []),
    "symlink": (
        "mkdir /tmp/elsewhere; echo keep > /tmp/elsewhere/f; ln -s /tmp/elsewhere /tmp/diagnostics",
        []),
    "plain file": ("echo junk > /tmp/diagnostics", []),
    "directory of another user": (
        "echo secret > /tmp/victim; mkdir /tmp/diagnostics;"
        " ln -s /tmp/victim /tmp/diagnostics/ping_status_file; chown -hR 65534:65534 /tmp/diagnostics",
        []),
}

# The shell lines that end a case's script: what /tmp/diagnostics became and
# whether what it pointed at is untouched.
STATUS_DIR_REPORT = """echo "dir $(stat -c '%F %u %G %a' /tmp/diagnostics)"
echo "entries $(ls -A /tmp/diagnostics | tr '\\n' ' ')"
[ ! -e /tmp/elsewhere ] || echo "elsewhere $(cat /tmp/elsewhere/f)"
[ ! -e /tmp/victim ] || echo "victim $(cat /tmp/victim)"
"""


def check_status_dir(out, setup, kept):
    # The daemon's, read by the callers' group, whose group its files take.
    assert f"dir directory {DAEMON_UID} diagnostics 2750" in out
    assert f"entries {''.join(k + ' ' for k in kept)}" in out
    if "elsewhere" in setup:
        assert "elsewhere keep" in out
    if "victim" in setup:
        assert "victim secret" in out


@pytest.mark.parametrize("case", STATUS_DIR_CASES)
def test_init_start_service(case):
    if os.geteuid() != 0:
        pytest.skip("needs root for a private mount namespace")
    setup, kept = STATUS_DIR_CASES[case]
    # rc.common supplies these; the stand-ins print what procd would be told.
    # The init script comes in on standard input: a checkout under /tmp would
    # be hidden by the tmpfs.
    script = f"""
set -e
mount -t tmpfs tmpfs /tmp
{ACCOUNTS}
{setup}
procd_open_instance() {{ echo "procd open"; }}
procd_set_param() {{ echo "procd param $*"; }}
procd_close_instance() {{ echo "procd close"; }}
. /dev/stdin
CONFIG_DIR=/tmp/etc-diagnosticsd
start_service
echo "settings START=$START STOP=$STOP USE_PROCD=$USE_PROCD"
{STATUS_DIR_REPORT}"""
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                            input=INIT.read_text(), capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    out = result.stdout.splitlines()
    check_status_dir(out, setup, kept)
    procd = [l for l in out if l.startswith("procd ")]
    assert procd[0] == "procd open" and procd[-1] == "procd close"
    assert "procd param command /usr/sbin/diagnosticsd" in procd
    assert {"procd param user diagnosticsd", "procd param group diagnosticsd",
            "procd param capabilities /etc/capabilities/diagnosticsd.json", "procd param no_new_privs 1"} <= set(procd)
    # A bus loss ends the daemon with 0; only unlimited respawn brings it back.
    respawn = [l.split()[3:] for l in procd if l.startswith("procd param respawn")]
    assert respawn and respawn[0][2:] == ["0"]
    assert {"procd param stdout 1", "procd param stderr 1"} <= set(procd)
    settings = next(l for l in out if l.startswith("settings "))
    start, stop, use = re.match(r"settings START=(\d+) STOP=(\d+) USE_PROCD=(\S*)", settings).groups()
    assert 0 < int(start) < 100 and 0 < int(stop) < 100 and use == "1"


# What may stand where the UDP echo server keeps its settings: the daemon
# must be able to write there, or (something that is no directory) the
# service starts without it. /etc is the host's: the cases use a path
# under the test's own /tmp instead.
CONFIG_DIR_CASES = {
    "absent": ("", f"directory {DAEMON_UID} 750"),
    "root's directory with settings": (
        "mkdir -m 0755 /tmp/etc-diagnosticsd; echo Enable=true > /tmp/etc-diagnosticsd/udpecho.conf",
        f"directory {DAEMON_UID} 750 conf {DAEMON_UID}"),
    "plain file": ("echo junk > /tmp/etc-diagnosticsd", "regular file 0 644"),
}


@pytest.mark.parametrize("case", CONFIG_DIR_CASES)
def test_init_prepares_the_settings_dir(case):
    if os.geteuid() != 0:
        pytest.skip("needs root for a private mount namespace")
    setup, expected = CONFIG_DIR_CASES[case]
    script = f"""
set -e
mount -t tmpfs tmpfs /tmp
{ACCOUNTS}
{setup}
logger() {{ echo "logged $*"; }}
procd_open_instance() {{ :; }}
procd_set_param() {{ :; }}
procd_close_instance() {{ :; }}
. /dev/stdin
CONFIG_DIR=/tmp/etc-diagnosticsd
start_service
d=/tmp/etc-diagnosticsd
echo "made $(stat -c '%F %u %a' $d)$([ ! -f $d/udpecho.conf ] || echo " conf $(stat -c %u $d/udpecho.conf)")"
"""
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                            input=INIT.read_text(), capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert f"made {expected}" in result.stdout.splitlines(), result.stdout
    if case == "plain file":
        assert any(l.startswith("logged ") for l in result.stdout.splitlines()), result.stdout


def test_the_settings_path_is_the_same_for_the_build_and_the_services(recipe):
    # OpenWrt: the recipe names the file, the init script makes its directory,
    # and sysupgrade keeps it.
    init_dir = re.search(r"^CONFIG_DIR=(\S+)$", INIT.read_text(), re.M).group(1)
    options = dict(o[2:].split("=", 1) for o in recipe.vars["CMAKE_OPTIONS"].split() if "=" in o)
    assert options["DIAG_UDP_ECHO_CONFIG"] == f"{init_dir}/udpecho.conf"
    assert recipe.defines["Package/diagnosticsd/conffiles"] == [f"{init_dir}/"]
    # Elsewhere the build's default lies in the unit's StateDirectory.
    default = re.search(r'set\(DIAG_UDP_ECHO_CONFIG "([^"]+)"', (SOURCE / "daemon" / "CMakeLists.txt").read_text())
    unit = unit_settings(SYSTEMD / "diagnosticsd.service.in")
    assert default.group(1) == f"/var/lib/{unit['StateDirectory'][0]}/udpecho.conf"
    assert unit["StateDirectoryMode"] == ["0750"]


# ---- Bus access rules ----------------------------------------------------------

# The agents' object "diagnosticsd.tr181".
TR181_METHODS = ["IPPing", "TraceRoute", "NSLookupDiagnostics", "UDPEchoDiagnostics", "ServerSelectionDiagnostics",
                 "Capabilities", "Cancel", "X_DIAGNOSTICSD_Result", "X_DIAGNOSTICSD_PathMonitor"]


def test_ubusd_acl():
    acl = json.loads((FILES / "diagnosticsd.acl.json").read_text())
    assert acl["group"] == "diagnostics"
    assert "user" not in acl
    # Both faces: the status-file methods and the agents' object.
    assert acl["access"] == {"diagnosticsd": {"methods": ["ping", "tracert"]},
                             "diagnosticsd.tr181": {"methods": TR181_METHODS}}
    # The echo server's settings open a port: an administrator's role only.
    assert "UDPEchoConfig" not in acl["access"]["diagnosticsd.tr181"]["methods"]
    assert acl["subscribe"] == ["diagnosticsd", "diagnosticsd.tr181"]
    # The completion events of both ("diagnosticsd.tr181.IPPing" too); a
    # listener without an entry is refused.
    assert acl["listen"] == ["diagnosticsd.*"]


def test_daemon_acl_and_capabilities():
    acl = json.loads((FILES / "diagnosticsd.daemon.acl.json").read_text())
    # Exactly its two objects, and events under its own name only.
    assert acl == {"user": "diagnosticsd", "publish": ["diagnosticsd", "diagnosticsd.tr181"],
                   "send": ["diagnosticsd.*"]}
    caps = json.loads((FILES / "diagnosticsd.capabilities.json").read_text())
    assert caps == {k: ["CAP_NET_RAW"] for k in ("bounding", "effective", "ambient", "permitted", "inheritable")}


# What the diagnostics page calls on the agents' object, and nothing more.
PAGE_METHODS = ["IPPing", "TraceRoute", "NSLookupDiagnostics", "X_DIAGNOSTICSD_PathMonitor", "Capabilities", "Cancel",
                "X_DIAGNOSTICSD_Result"]


def test_rpcd_acl():
    acl = json.loads((FILES / "diagnosticsd.rpcd.json").read_text())
    assert len(acl) == 1
    group = next(iter(acl.values()))
    assert group["description"]
    # Running a diagnostic changes no configuration: a read-only login gets it,
    # and the group grants no write scope at all.
    assert set(group) == {"description", "read"}
    # What the web page uses: the agents' object's runs, Cancel, a missed
    # result asked for again, the limits, the notification stream; and its
    # own session (to tell an ended session from a refusal, and to log
    # out). The status-file object is not the page's any more.
    read = group["read"]
    assert set(read) == {"ubus"}
    assert sorted(read["ubus"]["diagnosticsd.tr181"]) == sorted([":subscribe", *PAGE_METHODS])
    assert sorted(read["ubus"]["session"]) == ["access", "destroy"]
    assert set(read["ubus"]) == {"diagnosticsd.tr181", "session"}


# ---- systemd units -------------------------------------------------------------

def unit_settings(path):
    settings = {}
    for line in path.read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def test_daemon_unit_keeps_what_the_probes_need():
    unit = unit_settings(SYSTEMD / "diagnosticsd.service.in")
    assert unit["CapabilityBoundingSet"] == ["CAP_NET_RAW"]
    assert unit["AmbientCapabilities"] == ["CAP_NET_RAW"]
    assert unit["User"] == ["diagnosticsd"] and unit["NoNewPrivileges"] == ["yes"]
    families = set(" ".join(unit["RestrictAddressFamilies"]).split())
    assert {"AF_UNIX", "AF_INET", "AF_INET6", "AF_NETLINK"} <= families
    assert "/tmp/diagnostics" in " ".join(unit["ReadWritePaths"]).split()
    # Callers read the status files from outside the service.
    assert unit.get("PrivateTmp", ["no"]) == ["no"]
    assert unit["Requires"] == ["ubusd.service"] and "ubusd.service" in unit["After"][0].split()
    assert unit["Restart"] == ["always"]


def start_commands(path):
    """ExecStartPre= command lines of a unit as argument lists, with systemd's
    escapes ($$, %%) and prefixes (+, -, ...) resolved."""
    commands = []
    for line in unit_settings(path).get("ExecStartPre", []):
        line = line.lstrip("+-@!:").replace("$$", "$").replace("%%", "%")
        commands.append(shlex.split(line))
    return commands


@pytest.mark.parametrize("case", STATUS_DIR_CASES)
def test_unit_start_prepares_the_status_dir_like_the_init_script(case):
    if os.geteuid() != 0:
        pytest.skip("needs root for a private mount namespace")
    setup, kept = STATUS_DIR_CASES[case]
    commands = start_commands(SYSTEMD / "diagnosticsd.service.in")
    assert commands
    # Each command runs as its own argument list, as systemd runs it.
    runs = "\n".join(" ".join(shlex.quote(a) for a in cmd) for cmd in commands)
    script = f"""
set -e
mount -t tmpfs tmpfs /tmp
{ACCOUNTS}
{setup}
{runs}
{STATUS_DIR_REPORT}"""
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout.splitlines()
    check_status_dir(out, setup, kept)


def render_units(out_dir, sbindir, bindir):
    subprocess.run([
        "cmake", f"-DDIAG_TEMPLATES={SYSTEMD / 'ubusd.service.in'};{SYSTEMD / 'diagnosticsd.service.in'}",
        f"-DDIAG_OUTPUT_DIR={out_dir}", "-DDIAG_PREFIX=/",
        f"-DDIAG_SBINDIR={sbindir}", f"-DDIAG_BINDIR={bindir}", f"-DDIAG_UBUS_ACLDIR={bindir}",
        "-P", str(PACKAGING / "render.cmake")], check=True)


def test_units_verify(tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not available on this host")
    daemon, broker = BUILD / "daemon" / "diagnosticsd", BUILD / "bus" / "ubusd"
    # Verification checks that ExecStart names an executable, so the units
    # are filled with the built binaries; the daemon's unit needs the broker's.
    if not broker.exists():
        pytest.skip(f"{broker} is not built; the units are verified against the real binaries")
    render_units(tmp_path, daemon.parent, broker.parent)
    units = [tmp_path / "ubusd.service"]
    if daemon.exists():
        units.append(tmp_path / "diagnosticsd.service")
    for unit in units:
        assert not re.search(r"@[A-Z_]+@", unit.read_text()), f"unfilled template field in {unit.name}"
    result = subprocess.run(["systemd-analyze", "verify", *map(str, units)],
                            capture_output=True, text=True, cwd=tmp_path)
    # Warnings (unknown keys, bad values) leave the status 0: any word about
    # our units is a fault.
    complaints = [l for l in (result.stdout + result.stderr).splitlines()
                  if "ubusd.service" in l or "diagnosticsd.service" in l]
    assert result.returncode == 0 and not complaints, result.stdout + result.stderr


def test_tmpfiles_entry_creates_status_dir(tmp_path):
    if not shutil.which("systemd-tmpfiles"):
        pytest.skip("systemd-tmpfiles is not available on this host")
    (tmp_path / "tmp").mkdir()
    # The accounts the sysusers entry makes, in the tree tmpfiles works on.
    (tmp_path / "etc").mkdir()
    subprocess.run(["systemd-sysusers", f"--root={tmp_path}", str(SYSTEMD / "diagnosticsd.sysusers")],
                   check=True, capture_output=True)
    subprocess.run(["systemd-tmpfiles", f"--root={tmp_path}", "--create",
                    str(SYSTEMD / "diagnosticsd.conf")], check=True)
    made = (tmp_path / "tmp" / "diagnostics").lstat()
    assert stat.S_ISDIR(made.st_mode) and stat.S_IMODE(made.st_mode) == 0o2750
    passwd = (tmp_path / "etc" / "passwd").read_text()
    daemon = next(l.split(":") for l in passwd.splitlines() if l.startswith("diagnosticsd:"))
    assert made.st_uid == int(daemon[2]) and int(daemon[2]) != 0
    group = (tmp_path / "etc" / "group").read_text()
    callers = next(l.split(":") for l in group.splitlines() if l.startswith("diagnostics:"))
    assert made.st_gid == int(callers[2])
