"""The daemon as its own user with CAP_NET_RAW only, on the bundled broker
reading the packaged ACL files, called by a member of the callers' group.

The accounts live only in the sandbox: copies of /etc/passwd and /etc/group
with the daemon's user, the callers' group and a caller are bound over the
real ones inside its mount namespace."""
import os
import pathlib
import re

import pytest

from harness import Sandbox, Topology
from daemon_support import args, wait_until

PACKAGED = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "openwrt" / "diagnosticsd" / "files"
DAEMON, CALLERS, CALLER, OUTSIDER = 64870, 64871, 64872, 64873
CAP_NET_RAW = 1 << 13
ACL_DIR = "/tmp/acl.d"


def add_accounts(sb):
    passwd = pathlib.Path(sb.path("/tmp")) / "passwd"
    group = pathlib.Path(sb.path("/tmp")) / "group"
    passwd.write_text(pathlib.Path("/etc/passwd").read_text() +
                      f"diagnosticsd:x:{DAEMON}:{DAEMON}::/nonexistent:/usr/sbin/nologin\n"
                      f"alice:x:{CALLER}:{CALLER}::/nonexistent:/usr/sbin/nologin\n"
                      f"mallory:x:{OUTSIDER}:{OUTSIDER}::/nonexistent:/usr/sbin/nologin\n")
    group.write_text(pathlib.Path("/etc/group").read_text() +
                     f"diagnosticsd:x:{DAEMON}:\ndiagnostics:x:{CALLERS}:alice\n"
                     f"alice:x:{CALLER}:\nmallory:x:{OUTSIDER}:\n")
    for path in (passwd, group):
        path.chmod(0o644)
        sb.run(["mount", "--bind", f"/tmp/{path.name}", f"/etc/{path.name}"])


def install_packaged_acl(sb):
    sb.run(["mkdir", "-m", "0755", ACL_DIR])
    for src in PACKAGED.glob("*.acl.json"):
        dst = sb.path(f"{ACL_DIR}/{src.name.replace('.acl.json', '.json')}")
        pathlib.Path(dst).write_text(src.read_text())
        os.chown(dst, 0, 0)
        os.chmod(dst, 0o644)


def as_user(name):
    return ["setpriv", "--reuid", name, "--regid", name, "--init-groups"]


@pytest.fixture(scope="module")
def net():
    with Topology() as topo:
        a = topo.add_host("a")
        r1 = topo.add_router("r1")
        b = topo.add_host("b")
        topo.add_link(a, r1, "198.51.100.0/30")
        topo.add_link(r1, b, "198.51.100.4/30")
        topo.add_routes()
        with Sandbox(a) as sb:
            add_accounts(sb)
            install_packaged_acl(sb)
            # What the service start-up does: the status directory is the
            # daemon's, readable by the callers' group and taken by its files.
            sb.run(["chown", "diagnosticsd:diagnostics", "/tmp/diagnostics"])
            sb.run(["chmod", "2750", "/tmp/diagnostics"])
            sb.start_ubusd(["-A", ACL_DIR])
            sb.start_daemon(wrapper=["setpriv", "--reuid", "diagnosticsd", "--regid", "diagnosticsd",
                                     "--init-groups", "--inh-caps", "-all,+net_raw",
                                     "--ambient-caps", "-all,+net_raw", "--bounding-set", "-all,+net_raw"])
            yield sb, b


def ubus_as(sb, user, *cmd):
    return sb.run(as_user(user) + [sb.ubus_path()] + list(cmd), check=False, timeout=30)


def test_runs_with_net_raw_only(net):
    sb, _ = net
    status = pathlib.Path(f"/proc/{sb.daemon.pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines())
    for cap in ("CapEff", "CapPrm", "CapBnd", "CapAmb"):
        assert int(fields[cap], 16) == CAP_NET_RAW, cap
    assert fields["Uid"].split() == [str(DAEMON)] * 4
    assert fields["Gid"].split() == [str(DAEMON)] * 4


def test_ping_and_trace_by_a_caller(net):
    sb, b = net
    r = ubus_as(sb, "alice", "call", "diagnosticsd", "ping", args(host=b.addr4, count=2))
    assert r.returncode == 0, r.stderr + sb.daemon_log()
    assert sb.read("/tmp/diagnostics/ping_status_file") == \
        f"state:Success host:{b.addr4} succ_count:2 fail_count:0 repeat:0 \n"
    st = os.stat(sb.path("/tmp/diagnostics/ping_status_file"))
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (DAEMON, CALLERS, 0o640)
    # A caller reads the result; someone outside the group reads nothing.
    cat = "/tmp/diagnostics/ping_status_file"
    assert sb.run(as_user("alice") + ["cat", cat], check=False).returncode == 0
    r = sb.run(as_user("mallory") + ["cat", cat], check=False)
    assert r.returncode != 0 and r.stdout == ""

    trace = "/tmp/diagnostics/traceroute_status_file"
    r = ubus_as(sb, "alice", "call", "diagnosticsd", "tracert", args(host=b.addr4, timeout=1))
    assert r.returncode == 0, r.stderr
    text = wait_until(lambda: sb.read(trace), timeout=30)
    assert re.match(rf"state:Complete numOfHops:2 Host:{re.escape(b.addr4)} ", text), text + sb.daemon_log()


def test_outsider_is_refused(net):
    sb, b = net
    before = sb.read("/tmp/diagnostics/ping_status_file")
    # The object is hidden from an outsider, so the call ends at the lookup.
    r = ubus_as(sb, "mallory", "call", "diagnosticsd", "ping", args(host="127.0.0.1", count=1))
    assert r.returncode != 0 and "Not found" in r.stderr, r.stderr
    assert sb.read("/tmp/diagnostics/ping_status_file") == before
    r = ubus_as(sb, "alice", "list")
    assert r.stdout.split() == ["diagnosticsd", "diagnosticsd.tr181"]
