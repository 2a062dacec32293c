"""kolm_ping and kolm_ping6 against neighbour namespaces that answer, stay
silent or reject, as one table: the two routines share a behaviour and differ
in how they report it."""
# About 30 s: the silent-host cases wait out their bounds.
# ctest: TIMEOUT 120
import dataclasses

import pytest

from harness import Topology
from echo_probe_helpers import WITHOUT_RAW, Capture, run_ping, ping_args


@dataclasses.dataclass(frozen=True)
class Routine:
    name: str
    family: int
    loopback: str
    info: str               # the INFO line of one probe; its groups are compared
    rejected: int           # result for an ICMP error answer
    nothing_to_send: int    # result of count 0
    socket_failed: int      # result when the raw socket cannot be opened
    largest_payload: int
    capture: str            # tcpdump filter for our echo requests

    def addr(self, host):
        return host.addr4 if self.family == 4 else host.addr6

    def link_addr(self, link, host):
        return link.addr4(host) if self.family == 4 else link.addr6(host)


PING = Routine("ping", 4, "127.0.0.1",
               r"^.*\[INFO\] libdiagnostics\{kolm_ping, \d+\}:src=([\d.]+), dst=([\d.]+), icmp_code=(\d+) iRet=(-?\d+)$",
               rejected=3, nothing_to_send=0, socket_failed=-1, largest_payload=65507, capture="icmp")
PING6 = Routine("ping6", 6, "::1",
                r"^.*\[INFO\] libdiagnostics\{kolm_ping6, \d+\}:iRet === (-?\d+)$",
                rejected=1, nothing_to_send=1, socket_failed=1, largest_payload=65527,
                capture="icmp6 and ip6[40] == 128")
ROUTINES = pytest.mark.parametrize("r", [PING, PING6], ids=["ping", "ping6"])

INVALID6 = r"^.*\[ERROR\] libdiagnostics\{kolm_ping6, \d+\}:ping6: invalid source address (.*)$"


@pytest.fixture(scope="module")
def net():
    with Topology() as topo:
        a = topo.add_host("a")
        b = topo.add_host("b")        # answers
        s = topo.add_host("s")        # drops echo requests
        x = topo.add_host("x")        # rejects: host-unreachable, addr-unreachable
        ab = topo.add_link(a, b, "198.51.100.0/30", v6="2001:db8:1::/64")
        topo.add_link(a, s, "198.51.100.4/30", v6="2001:db8:2::/64")
        ax = topo.add_link(a, x, "198.51.100.8/30", v6="2001:db8:3::/64")
        topo.add_routes()
        s.silence_echo()
        s.silence_echo6()
        x.reject_echo()
        x.reject_echo6()
        a.set_hosts({"b.test": b.addr4})
        yield topo, a, b, s, x, ab, ax


# ---- both routines ---------------------------------------------------------------

@ROUTINES
def test_answering_neighbour(net, r):
    _, a, b, *_ = net
    targets = [r.addr(b)] + (["b.test"] if r is PING else [])
    for target in targets:
        out = run_ping(a, r.name, target, count=3)
        assert out.result == 0, out.stderr
        assert out.stderr == ""


@ROUTINES
def test_count_zero_opens_no_socket(net, r):
    _, a, b, *_ = net
    out = run_ping(a, r.name, r.addr(b), count=0, prefix=WITHOUT_RAW)
    assert out.result == r.nothing_to_send and out.stderr == ""
    # the same call with one probe does reach for the socket
    out = run_ping(a, r.name, r.addr(b), count=1, prefix=WITHOUT_RAW)
    assert out.result == r.socket_failed
    assert "socket error: Operation not permitted" in out.stderr


@ROUTINES
def test_silent_host_ends_the_run_after_one_bound(net, r):
    _, a, _, s, *_ = net
    out = run_ping(a, r.name, r.addr(s), count=3)
    assert out.result == -1
    assert "socket recvfrom error: Resource temporarily unavailable" in out.stderr
    # one 3-second wait, not three: the later probes are not made
    assert 2.5 <= out.elapsed < 5.5


@ROUTINES
def test_rejecting_host_gives_the_error_type(net, r):
    _, a, _, _, x, _, ax = net
    out = run_ping(a, r.name, r.addr(x), count=2, level=6)
    assert out.result == r.rejected, out.stderr
    # the run goes on after an error: both probes are answered by the error
    if r is PING:
        assert out.lines(r.info) == [(x.addr4, ax.addr4(a), "1", "3")] * 2
    else:
        assert out.lines(r.info) == ["1", "1"]
        assert out.g[:2] == bytes([1, 3])   # G holds the error: address unreachable


@ROUTINES
def test_loopback_takes_the_reply_not_its_own_request(net, r):
    a = net[1]
    out = run_ping(a, r.name, r.loopback, count=2, level=6)
    assert out.result == 0, out.stderr
    assert [i if isinstance(i, str) else i[3] for i in out.lines(r.info)] == ["0", "0"]
    if r is PING6:
        assert out.g[0] == 129


@ROUTINES
@pytest.mark.parametrize("level,lines", [(6, 3), (7, 3), (5, 0), (1, 0)])
def test_info_line_once_per_probe_from_level_six(net, r, level, lines):
    _, a, b, _, _, ab, _ = net
    out = run_ping(a, r.name, r.addr(b), count=3, level=level)
    assert out.result == 0
    infos = out.lines(r.info)
    assert len(infos) == lines
    # ping names source and destination, two different texts
    want = (b.addr4, ab.addr4(a), "0", "0") if r is PING else "0"
    assert all(i == want for i in infos), infos


@ROUTINES
def test_absent_host(net, r):
    a = net[1]
    out = run_ping(a, r.name, "(null)", count=1, prefix=WITHOUT_RAW)
    assert out.result == -1
    assert out.stderr == ""


UNSAFE = [(PING, -1, 0), (PING, 65508, 0), (PING, 2147483647, 0), (PING, 56, -1),
          (PING6, -1, 0), (PING6, 65528, 0), (PING6, 56, -1)]


@pytest.mark.parametrize("r,size,interval", UNSAFE,
                         ids=[f"{r.name}-size{s}-pause{i}" for r, s, i in UNSAFE])
def test_unsafe_size_or_pause_is_refused_with_nothing_sent(net, r, size, interval):
    _, a, b, *_ = net
    out = run_ping(a, r.name, r.addr(b), count=1, size=size, interval=interval, prefix=WITHOUT_RAW)
    assert out.result == -1
    assert "ERROR = -22 --> Invalid argument" in out.stdout
    assert "socket error" not in out.stderr


@ROUTINES
def test_largest_payload_is_answered(net, r):
    _, a, b, *_ = net
    out = run_ping(a, r.name, r.addr(b), count=1, size=r.largest_payload)
    assert out.result == 0, out.stderr
    if r is PING6:
        assert out.g[0] == 129


@ROUTINES
def test_probes_carry_one_identifier_and_their_sequence(net, r):
    _, a, b, _, _, ab, _ = net
    cap = Capture(b, ab.ifname(b), seconds=3, expr=r.capture)
    out = run_ping(a, r.name, r.addr(b), count=3, size=56)
    assert out.result == 0
    # Each probe has its own sequence, so a late answer is never taken for
    # a later probe.
    ids = {i for i, _ in cap.requests()}
    assert len(ids) == 1 and [n for _, n in cap.requests()] == [1, 2, 3]


@ROUTINES
def test_other_pinging_process_does_not_answer_our_probes(net, r):
    _, a, b, s, x, *_ = net
    # Another process of the namespace pings b for about 3 s: its replies reach
    # our raw socket too, and must not count as the silent host's answer.
    other = a.popen(ping_args(r.name, r.addr(b), interval=100000, count=40, size=56, level=0))
    try:
        assert run_ping(a, r.name, r.addr(s), count=1).result == -1
        assert run_ping(a, r.name, r.addr(x), count=2).result == r.rejected
    finally:
        other.wait(timeout=30)
    # and the other way round: errors for another process's probes are not ours
    other = a.popen(ping_args(r.name, r.addr(x), interval=100000, count=40, size=56, level=0))
    try:
        assert run_ping(a, r.name, r.addr(b), count=5, interval=100000).result == 0
    finally:
        other.wait(timeout=30)


# ---- what only one of them does ----------------------------------------------------

@pytest.mark.parametrize("count", [1, 0])
def test_ping_reports_an_unresolvable_host(net, count):
    a = net[1]
    out = run_ping(a, "ping", "nosuch.invalid", count=count)
    assert out.result == -1
    assert "unknown host nosuch.invalid\n" in out.stderr


def test_ping6_with_a_cold_neighbour_cache(net):
    _, a, b, _, _, ab, _ = net
    a.run(["ip", "-6", "neigh", "flush", "dev", ab.ifname(a)])
    b.run(["ip", "-6", "neigh", "flush", "dev", ab.ifname(b)])
    out = run_ping(a, "ping6", b.addr6, count=1, level=6)
    assert out.result == 0, out.stderr
    assert out.lines(PING6.info) == ["0"]


@pytest.mark.parametrize("text", ["probe.test", "198.51.100.2"])
def test_ping6_text_that_is_not_an_ipv6_address(net, text):
    a = net[1]
    out = run_ping(a, "ping6", text, count=0)
    assert out.result == 0
    assert out.lines(INVALID6) == [text]
    # with a probe to make, the send to no address fails
    out = run_ping(a, "ping6", text, count=1)
    assert out.result == 1
    assert "socket sendto error" in out.stderr


def test_ping6_g_holds_the_reply(net):
    _, a, b, *_ = net
    out = run_ping(a, "ping6", b.addr6, count=1, size=56)
    assert out.result == 0
    g = out.g
    assert g[0] == 129 and g[1] == 0
    assert g[6:8] == b"\x00\x01"
    # The payload came back: it begins with the run's random bytes.
    assert g[8:16] != bytes(8)
