"""kolm_ping6 against neighbour namespaces that answer, stay silent or reject."""
import pytest

from harness import Topology
from echo_probe_helpers import WITHOUT_RAW, Capture, run_ping, ping_args

INFO = r"^.*\[INFO\] libdiagnostics\{kolm_ping6, \d+\}:iRet === (-?\d+)$"
INVALID = r"^.*\[ERROR\] libdiagnostics\{kolm_ping6, \d+\}:ping6: invalid source address (.*)$"


@pytest.fixture(scope="module")
def net():
    with Topology() as topo:
        a = topo.add_host("a")
        b = topo.add_host("b")        # answers
        s = topo.add_host("s")        # drops echo requests
        x = topo.add_host("x")        # rejects with addr-unreachable
        ab = topo.add_link(a, b, "198.51.100.0/30", v6="2001:db8:1::/64")
        topo.add_link(a, s, "198.51.100.4/30", v6="2001:db8:2::/64")
        topo.add_link(a, x, "198.51.100.8/30", v6="2001:db8:3::/64")
        topo.add_routes()
        s.silence_echo6()
        x.reject_echo6()
        yield topo, a, b, s, x, ab


def test_reachable_neighbour(net):
    _, a, b, *_ = net
    out = run_ping(a, "ping6", b.addr6, count=3, level=6)
    assert out.result == 0, out.stderr
    assert out.lines(INFO) == ["0", "0", "0"]
    assert out.stderr == ""


def test_info_lines_only_from_level_six(net):
    _, a, b, *_ = net
    out = run_ping(a, "ping6", b.addr6, count=2, level=5)
    assert out.result == 0
    assert out.lines(INFO) == []


def test_loopback_takes_the_reply_not_its_own_request(net):
    a = net[1]
    out = run_ping(a, "ping6", "::1", count=2, level=6)
    assert out.result == 0, out.stderr
    assert out.lines(INFO) == ["0", "0"]
    assert out.g[0] == 129


def test_cold_neighbour_cache(net):
    _, a, b, _, _, ab = net
    a.run(["ip", "-6", "neigh", "flush", "dev", ab.ifname(a)])
    b.run(["ip", "-6", "neigh", "flush", "dev", ab.ifname(b)])
    out = run_ping(a, "ping6", b.addr6, count=1, level=6)
    assert out.result == 0, out.stderr
    assert out.lines(INFO) == ["0"]


def test_count_zero_opens_no_socket(net):
    _, a, b, *_ = net
    out = run_ping(a, "ping6", b.addr6, count=0, prefix=WITHOUT_RAW)
    assert out.result == 1 and out.stderr == ""
    out = run_ping(a, "ping6", b.addr6, count=1, prefix=WITHOUT_RAW)
    assert out.result == 1
    assert "socket error: Operation not permitted" in out.stderr


@pytest.mark.parametrize("text", ["probe.test", "198.51.100.2"])
def test_text_that_is_not_an_ipv6_address(net, text):
    a = net[1]
    out = run_ping(a, "ping6", text, count=0)
    assert out.result == 0
    assert out.lines(INVALID) == [text]
    # with a probe to make, the send to no address fails
    out = run_ping(a, "ping6", text, count=1)
    assert out.result == 1
    assert "socket sendto error" in out.stderr


def test_silent_host_gives_minus_one_after_the_bound(net):
    _, a, _, s, *_ = net
    out = run_ping(a, "ping6", s.addr6, count=3)
    assert out.result == -1
    assert "socket recvfrom error: Resource temporarily unavailable" in out.stderr
    assert 2.5 <= out.elapsed < 5.5


def test_addr_unreachable_reject_gives_its_type(net):
    _, a, _, _, x, _ = net
    out = run_ping(a, "ping6", x.addr6, count=2, level=6)
    assert out.result == 1, out.stderr
    assert out.lines(INFO) == ["1", "1"]
    # G holds the error: type 1, code 3 (address unreachable)
    assert out.g[:2] == bytes([1, 3])


def test_g_holds_the_reply(net):
    _, a, b, *_ = net
    out = run_ping(a, "ping6", b.addr6, count=1, size=56)
    assert out.result == 0
    g = out.g
    assert g[0] == 129 and g[1] == 0
    assert int.from_bytes(g[4:6], "big") == out.identifier
    assert g[6:8] == b"\x00\x01"
    assert g[8:16] == bytes(8)


def test_requests_carry_their_own_sequence_and_one_identifier(net):
    _, a, b, _, _, ab = net
    cap = Capture(b, ab.ifname(b), seconds=3, expr="icmp6 and ip6[40] == 128")
    out = run_ping(a, "ping6", b.addr6, count=3, size=56)
    assert out.result == 0
    assert cap.requests() == [(out.identifier, 1), (out.identifier, 2), (out.identifier, 3)]


@pytest.mark.parametrize("size,interval", [(-1, 0), (65528, 0), (56, -1)])
def test_unsafe_size_or_pause_is_refused_with_nothing_sent(net, size, interval):
    _, a, b, *_ = net
    out = run_ping(a, "ping6", b.addr6, count=1, size=size, interval=interval, prefix=WITHOUT_RAW)
    assert out.result == -1
    assert "ERROR = -22 --> Invalid argument" in out.stdout
    assert "socket error" not in out.stderr


def test_largest_payload_is_answered(net):
    _, a, b, *_ = net
    out = run_ping(a, "ping6", b.addr6, count=1, size=65527)
    assert out.result == 0, out.stderr
    assert out.g[0] == 129


def test_other_pinging_process_does_not_answer_our_probes(net):
    _, a, b, s, x, _ = net
    other = a.popen(ping_args("ping6", b.addr6, interval=100000, count=40, level=0))
    try:
        assert run_ping(a, "ping6", s.addr6, count=1).result == -1
        assert run_ping(a, "ping6", x.addr6, count=2).result == 1
    finally:
        other.wait(timeout=30)
    other = a.popen(ping_args("ping6", x.addr6, interval=100000, count=40, level=0))
    try:
        assert run_ping(a, "ping6", b.addr6, count=5, interval=100000).result == 0
    finally:
        other.wait(timeout=30)
