"""The UDP echo server of "diagnosticsd.tr181" UDPEchoConfig, with the
daemon on one host and its clients behind a router:

    client -(1)- r1 -(2)- echo
    other  -(3)- r1

The daemon's sandbox has a private /var/lib, so the settings file it keeps
there across restarts is the test's own."""
# ctest: TIMEOUT 180
import json
import os
import pathlib
import re
import struct
import subprocess
import sys
import time

import pytest

from harness import Sandbox, Topology
from harness.sandbox import UBUS_SOCKET
from harness.paths import build_dir

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "bus"))
import busutil as bu  # noqa: E402

OBJECT = "diagnosticsd.tr181"
CLIENT = pathlib.Path(__file__).resolve().parent / "udp_echo_client.py"
EXTRA = "203.0.113.50"   # a second address of the echo host, on its loopback
RATE, BURST = 100, 100   # answers a second, and at once (udp_echo_rate.h)
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
UNKNOWN_TIME = "0001-01-01T00:00:00Z"
INVALID = 256 - 2        # the CLI exits with 256 - status


def config_path():
    """The build's settings file: its default lies under /var/lib."""
    cache = (pathlib.Path(build_dir()) / "CMakeCache.txt").read_text()
    match = re.search(r"^DIAG_UDP_ECHO_CONFIG:STRING=(.*)$", cache, re.M)
    return match.group(1) if match else "/var/lib/diagnosticsd/udpecho.conf"


CONFIG = config_path()


def start_daemon(sb):
    sb.start_daemon()
    # The first call is served once the daemon's loop runs, after its start.
    wait_until_answered(sb)


def wait_until_answered(sb):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        code, _ = call(sb)
        if code == 0:
            return
        time.sleep(0.02)
    raise TimeoutError("UDPEchoConfig is not answered:\n" + sb.daemon_log())


def call(sb, **values):
    r = sb.ubus("-t", "10", "call", OBJECT, "UDPEchoConfig", json.dumps(values), timeout=20)
    return r.returncode, json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else None


def settings(sb, **values):
    code, data = call(sb, **values)
    assert code == 0, sb.daemon_log()
    return data


def client(host, **args):
    r = host.run([sys.executable, str(CLIENT), json.dumps(args)], timeout=60)
    return json.loads(r.stdout)


def exchange(host, to, port, count=1, size=24, wait=5):
    return client(host, mode="exchange", to=to, port=port, count=count, size=size, wait=wait)["rows"]


@pytest.fixture(scope="module")
def net():
    if not CONFIG.startswith("/var/lib/"):
        pytest.skip(f"the build keeps the settings in {CONFIG}, not under /var/lib")
    with Topology() as topo:
        c, r1, echo, other = (topo.add_host("client"), topo.add_router("r1"), topo.add_host("echo"),
                              topo.add_host("other"))
        l1 = topo.add_link(c, r1, "198.51.100.0/30", "2001:db8:1::/64")
        l2 = topo.add_link(r1, echo, "198.51.100.4/30", "2001:db8:2::/64")
        l3 = topo.add_link(other, r1, "198.51.100.8/30", "2001:db8:3::/64")
        topo.add_routes()
        echo.add_address(EXTRA)
        with Sandbox(echo) as sb:
            state = os.path.dirname(CONFIG)
            sb.run(["sh", "-c", f"mount -t tmpfs -o mode=755 tmpfs /var/lib && mkdir -m 0750 {state}"])
            sb.start_ubusd()
            start_daemon(sb)
            yield {"sb": sb, "client": c, "other": other, "echo": echo, "r1": r1,
                   "echo4": l2.addr4(echo), "echo6": l2.addr6(echo),
                   "client4": l1.addr4(c), "client6": l1.addr6(c), "other4": l3.addr4(other)}


@pytest.fixture
def net_off(net):
    """The server off and without a source filter after each row."""
    yield net
    net["echo"].run(["nft", "flush", "ruleset"])
    settings(net["sb"], Enable=False, SourceIPAddress="", EchoPlusEnabled=False)


def free_port(host):
    r = host.run([sys.executable, "-c", "import socket; s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); "
                  "s.bind(('::', 0)); print(s.getsockname()[1])"])
    return int(r.stdout)


def enable(net, **values):
    port = free_port(net["echo"])
    answer = settings(net["sb"], Enable=True, UDPPort=port, **values)
    assert answer["Enable"] is True and answer["UDPPort"] == port
    return port


def test_off_until_enabled(net_off):
    status = settings(net_off["sb"])
    assert status["Enable"] is False
    assert status["EchoPlusSupported"] is True
    assert status["X_DIAGNOSTICSD_Listening"] is False
    assert status["TimeFirstPacketReceived"] == status["TimeLastPacketReceived"] == UNKNOWN_TIME
    assert not os.path.exists(net_off["sb"].path(CONFIG)), "nothing written before a call sets something"


def test_counters_agree_with_what_the_clients_saw(net_off):
    sb = net_off["sb"]
    port = enable(net_off, EchoPlusEnabled=True)
    before = time.time()
    rows = (exchange(net_off["client"], net_off["echo4"], port, count=5, size=64) +
            exchange(net_off["client"], net_off["echo6"], port, count=5, size=20) +
            # From the address on the echo host's loopback: the answer must leave from it.
            exchange(net_off["client"], EXTRA, port, count=2, size=8))
    after = time.time()
    answers = [r["answer"] for r in rows]
    assert len(answers) == 12, rows
    plus = [a for a in answers if "resp" in a]
    # TestRespSN counts the Echo Plus answers in order; the short ones are plain echo.
    assert [a["resp"] for a in plus] == list(range(1, 11))
    assert [a["gen"] for a in plus] == [1, 2, 3, 4, 5] * 2
    for a in plus:
        assert a["failures"] == 0
        # Both stamps are of the server's clock in µs: the answer left after
        # the request came, and within the test's time.
        assert 0 <= (a["reply_ts"] - a["recv_ts"]) % 2 ** 32 <= int((after - before) * 1e6)
    status = settings(sb)
    assert status["PacketsReceived"] == status["PacketsResponded"] == 12
    assert status["BytesReceived"] == status["BytesResponded"] == 5 * (64 + 8) + 5 * (20 + 8) + 2 * (8 + 8)
    first, last = status["TimeFirstPacketReceived"], status["TimeLastPacketReceived"]
    assert TIME.match(first) and TIME.match(last) and first < last
    assert time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(before - 1)) <= first
    assert last <= time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(after + 1)) + ".999999Z"

    # Enabled while enabled: nothing is cleared. Off and on again: everything is.
    settings(sb, Enable=True)
    assert settings(sb)["PacketsReceived"] == 12
    settings(sb, Enable=False)
    assert settings(sb)["PacketsReceived"] == 12, "kept for reading while off"
    settings(sb, Enable=True)
    status = settings(sb)
    assert status["PacketsReceived"] == status["BytesReceived"] == 0
    assert status["TimeFirstPacketReceived"] == UNKNOWN_TIME
    assert exchange(net_off["client"], net_off["echo4"], port)[0]["answer"]["resp"] == 1


def test_disabled_answers_nothing(net_off):
    sb = net_off["sb"]
    port = enable(net_off)
    assert "answer" in exchange(net_off["client"], net_off["echo4"], port)[0]
    assert settings(sb, Enable=False)["Enable"] is False
    # The port is closed: the echo host's kernel says so (port unreachable).
    for to in (net_off["echo4"], net_off["echo6"]):
        assert exchange(net_off["client"], to, port) == [{"refused": True}]
    assert settings(sb)["X_DIAGNOSTICSD_Listening"] is False


def test_only_the_source_address_is_answered(net_off):
    sb, echo = net_off["sb"], net_off["echo"]
    port = enable(net_off, SourceIPAddress=net_off["client4"])
    # Counts what reaches the echo host from the other host.
    echo.nft(f"""table inet seen {{
    chain input {{
        type filter hook input priority 0;
        ip saddr {net_off['other4']} udp dport {port} counter
    }}
}}
""")
    held = net_off["other"].popen([sys.executable, str(CLIENT),
                                   json.dumps({"mode": "hold", "to": net_off["echo4"], "port": port})],
                                  stdin=subprocess.PIPE)
    assert held.stdout.readline().strip() == "sent"
    deadline = time.monotonic() + 10
    while "packets 1 " not in echo.run(["nft", "list", "table", "inet", "seen"]).stdout:
        assert time.monotonic() < deadline, "the other host's request never arrived"
        time.sleep(0.02)
    # The allowed client's answer comes after the other's request was read,
    # and the other host's ping after any answer that went its way.
    assert "answer" in exchange(net_off["client"], net_off["echo4"], port)[0]
    net_off["other"].run(["ping", "-c", "1", "-W", "5", net_off["echo4"]])
    out, _ = held.communicate("check\n", timeout=10)
    assert json.loads(out) == {"held": "nothing"}
    status = settings(sb)
    assert status["SourceIPAddress"] == net_off["client4"]
    assert status["PacketsReceived"] == 1 and status["PacketsResponded"] == 1


def bus_call_ms(sb, method, payload):
    """A call's round trip on a connection made beforehand, in ms: the time
    the daemon took to answer, not the time to start a CLI."""
    conn = bu.Conn.connect(sb.path(UBUS_SOCKET))
    try:
        assert conn.recv() is not None, "no HELLO"
        answers = bu.request(conn, bu.MSG_LOOKUP, 1, 0, bu.attr_str(bu.ATTR_OBJPATH, "diagnosticsd"))
        objid = struct.unpack(">I", bu.parse_attrs(answers[0])[bu.ATTR_OBJID])[0]
        start = time.monotonic()
        answers = bu.request(conn, bu.MSG_INVOKE, 2, objid,
                             bu.attr_u32(bu.ATTR_OBJID, objid) + bu.attr_str(bu.ATTR_METHOD, method) +
                             bu.attr(bu.ATTR_DATA, payload))
        took = (time.monotonic() - start) * 1000
        assert bu.status_of(answers[-1]) == 0
        return took, start
    finally:
        conn.close()


def test_a_flood_is_answered_at_the_bound_and_the_bus_still_served(net_off):
    sb = net_off["sb"]
    port = enable(net_off, EchoPlusEnabled=True)
    flood = net_off["client"].popen([sys.executable, str(CLIENT), json.dumps(
        {"mode": "flood", "to": net_off["echo4"], "port": port, "seconds": 2.0, "size": 64, "limit": 1000000})])
    deadline = time.monotonic() + 10
    while settings(sb)["PacketsReceived"] < 2 * BURST:
        assert time.monotonic() < deadline and flood.poll() is None, "the flood does not arrive"
        time.sleep(0.02)
    ping = bu.bm_str("host", "127.0.0.1") + bu.bm_u32("count", 1)
    took, called = bus_call_ms(sb, "ping", ping)
    out, err = flood.communicate(timeout=60)
    f = json.loads(out)
    assert called < f["last"], "the call was made while the flood went on"
    assert took < 200, f"a ping took {took:.0f} ms during the flood"

    status = settings(sb)
    bound = BURST + RATE * (f["marked"] - f["first"]) + 1
    assert f["marker"] is not None, err
    assert 0 < f["answers"] + 1 <= status["PacketsResponded"] <= bound, (f, status)
    print(f"flood: {f['sent']} sent in {f['last'] - f['first']:.2f} s, {status['PacketsReceived']} read, "
          f"{status['PacketsResponded']} answered; a ping during it took {took:.1f} ms")
    assert status["PacketsReceived"] <= f["sent"] + f["markers"]
    # Every request read and not answered is counted, and told to the next
    # client: exactly so when the marker's first copy was the last request.
    unanswered = status["PacketsReceived"] - status["PacketsResponded"]
    assert 0 < f["marker"]["failures"] <= unanswered
    assert f["marker"]["resp"] <= status["PacketsResponded"]
    if f["markers"] == 1:
        assert (f["marker"]["failures"], f["marker"]["resp"]) == (unanswered, status["PacketsResponded"])


def test_settings_survive_a_restart(net_off):
    sb = net_off["sb"]
    port = enable(net_off, EchoPlusEnabled=True, SourceIPAddress=net_off["client6"])
    st = os.stat(sb.path(CONFIG))
    assert st.st_mode & 0o7777 == 0o640
    assert "answer" in exchange(net_off["client"], net_off["echo6"], port)[0]
    sb.daemon.terminate()
    sb.daemon.wait(10)
    start_daemon(sb)
    status = settings(sb)
    assert status["Enable"] is True and status["UDPPort"] == port
    assert status["EchoPlusEnabled"] is True and status["SourceIPAddress"] == net_off["client6"]
    assert status["X_DIAGNOSTICSD_Listening"] is True
    assert status["PacketsReceived"] == 0
    assert exchange(net_off["client"], net_off["echo6"], port)[0]["answer"]["resp"] == 1


BAD_SETTINGS = [
    {"UDPPort": 0}, {"UDPPort": 65536}, {"UDPPort": "7"}, {"Enable": 1}, {"Interface": "nosuchdev0"},
    {"Interface": "eth0/1"}, {"SourceIPAddress": "server.test"}, {"EchoPlusEnabled": "true"},
    {"Enable": True, "UDPPort": 0},
]


@pytest.mark.parametrize("values", BAD_SETTINGS, ids=[json.dumps(v) for v in BAD_SETTINGS])
def test_a_bad_value_is_refused_and_changes_nothing(net_off, values):
    sb = net_off["sb"]
    before = settings(sb)
    code, _ = call(sb, **values)
    assert code == INVALID
    assert settings(sb) == before


def test_bound_to_a_device(net_off):
    sb, echo = net_off["sb"], net_off["echo"]
    port = enable(net_off, Interface="lo")
    # Only what arrives on lo: the client's requests come in on the link,
    # where no socket takes them.
    assert exchange(net_off["client"], net_off["echo4"], port) == [{"refused": True}]
    assert settings(sb)["PacketsReceived"] == 0
    link = echo.run(["ip", "-o", "link", "show"]).stdout
    device = re.search(r"^\d+: (eth\d+)@", link, re.M).group(1)
    assert settings(sb, Interface=device)["Interface"] == device
    assert "answer" in exchange(net_off["client"], net_off["echo4"], port)[0]
    settings(sb, Interface="")


# ---- As the packaged daemon runs: its own user with CAP_NET_RAW only -----------

@pytest.fixture(scope="module")
def unprivileged():
    if not CONFIG.startswith("/var/lib/"):
        pytest.skip(f"the build keeps the settings in {CONFIG}, not under /var/lib")
    from test_daemon_unprivileged import ACL_DIR, DAEMON, add_accounts, install_packaged_acl
    with Topology() as topo:
        c, echo = topo.add_host("client"), topo.add_host("echo")
        link = topo.add_link(c, echo, "203.0.113.0/30")
        topo.add_routes()
        with Sandbox(echo) as sb:
            add_accounts(sb)
            install_packaged_acl(sb)
            state = os.path.dirname(CONFIG)
            # What the unit's StateDirectory= makes: the daemon's, closed to others.
            sb.run(["sh", "-c", f"mount -t tmpfs -o mode=755 tmpfs /var/lib && mkdir -m 0750 {state} && "
                                f"chown diagnosticsd:diagnosticsd {state}"])
            sb.start_ubusd(["-A", ACL_DIR])
            sb.start_daemon(wrapper=["setpriv", "--reuid", "diagnosticsd", "--regid", "diagnosticsd",
                                     "--init-groups", "--inh-caps", "-all,+net_raw",
                                     "--ambient-caps", "-all,+net_raw", "--bounding-set", "-all,+net_raw"])
            wait_until_answered(sb)
            yield {"sb": sb, "client": c, "echo4": link.addr4(echo), "daemon": DAEMON}


def test_a_privileged_port_is_refused_with_the_reason(unprivileged):
    sb = unprivileged["sb"]
    code, _ = call(sb, Enable=True, UDPPort=7)
    assert code == INVALID
    assert "CAP_NET_BIND_SERVICE" in sb.daemon_log()
    status = settings(sb)
    assert status["Enable"] is False and status["UDPPort"] != 7
    assert not os.path.exists(sb.path(CONFIG))


def test_the_daemons_own_account_keeps_the_settings(unprivileged):
    sb = unprivileged["sb"]
    port = free_port(sb.host)
    assert settings(sb, Enable=True, UDPPort=port)["UDPPort"] == port
    st = os.stat(sb.path(CONFIG))
    assert (st.st_uid, st.st_mode & 0o7777) == (unprivileged["daemon"], 0o640)
    assert "answer" in exchange(unprivileged["client"], unprivileged["echo4"], port)[0]
    settings(sb, Enable=False)
