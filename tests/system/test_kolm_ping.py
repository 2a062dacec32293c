"""kolm_ping against neighbour namespaces that answer, stay silent or reject."""
import pytest

from harness import Topology
from echo_probe_helpers import WITHOUT_RAW, Capture, run_ping, ping_args

INFO = r"^.*\[INFO\] libdiagnostics\{kolm_ping, \d+\}:src=([\d.]+), dst=([\d.]+), icmp_code=(\d+) iRet=(-?\d+)$"


@pytest.fixture(scope="module")
def net():
    with Topology() as topo:
        a = topo.add_host("a")
        b = topo.add_host("b")        # answers
        s = topo.add_host("s")        # drops echo requests
        x = topo.add_host("x")        # rejects with host-unreachable
        ab = topo.add_link(a, b, "198.51.100.0/30")
        topo.add_link(a, s, "198.51.100.4/30")
        ax = topo.add_link(a, x, "198.51.100.8/30")
        topo.add_routes()
        s.silence_echo()
        x.reject_echo()
        a.set_hosts({"b.test": b.addr4})
        yield topo, a, b, s, x, ab, ax


def test_answering_neighbour_by_address_and_name(net):
    _, a, b, *_ = net
    for target in (b.addr4, "b.test"):
        out = run_ping(a, "ping", target, count=3)
        assert out.result == 0, out.stderr
        assert out.stderr == ""


@pytest.mark.parametrize("count", [1, 0])
def test_unresolvable_host(net, count):
    a = net[1]
    out = run_ping(a, "ping", "nosuch.invalid", count=count)
    assert out.result == -1
    assert "unknown host nosuch.invalid\n" in out.stderr


def test_count_zero_opens_no_socket(net):
    _, a, b, *_ = net
    out = run_ping(a, "ping", b.addr4, count=0, prefix=WITHOUT_RAW)
    assert out.result == 0 and out.stderr == ""
    # the same call with one probe does reach for the socket
    out = run_ping(a, "ping", b.addr4, count=1, prefix=WITHOUT_RAW)
    assert out.result == -1
    assert "socket error: Operation not permitted" in out.stderr


def test_silent_host_ends_the_run_after_one_bound(net):
    _, a, _, s, *_ = net
    out = run_ping(a, "ping", s.addr4, count=3)
    assert out.result == -1
    assert "socket recvfrom error: Resource temporarily unavailable" in out.stderr
    # one 3-second wait, not three: the later probes are not made
    assert 2.5 <= out.elapsed < 5.5


def test_host_unreachable_reject_gives_its_type(net):
    _, a, _, _, x, _, ax = net
    out = run_ping(a, "ping", x.addr4, count=2, level=6)
    assert out.result == 3, out.stderr
    # the run goes on after an error: both probes are answered with type 3 code 1
    assert out.lines(INFO) == [(x.addr4, ax.addr4(a), "1", "3")] * 2


def test_loopback_takes_the_reply_not_its_own_request(net):
    a = net[1]
    out = run_ping(a, "ping", "127.0.0.1", count=2, level=6)
    assert out.result == 0
    assert [i[3] for i in out.lines(INFO)] == ["0", "0"]


@pytest.mark.parametrize("level,lines", [(6, 3), (7, 3), (5, 0), (1, 0)])
def test_info_line_once_per_probe_at_level_six(net, level, lines):
    _, a, b, *_ = net
    out = run_ping(a, "ping", b.addr4, count=3, level=level)
    assert out.result == 0
    infos = out.lines(INFO)
    assert len(infos) == lines
    # source and destination are two different texts
    ab = net[5]
    assert all(i == (b.addr4, ab.addr4(a), "0", "0") for i in infos), infos


@pytest.mark.parametrize("routine", ["ping", "ping6"])
def test_absent_host(net, routine):
    a = net[1]
    out = run_ping(a, routine, "(null)", count=1, prefix=WITHOUT_RAW)
    assert out.result == -1
    assert out.stderr == ""


@pytest.mark.parametrize("size,interval", [(-1, 0), (65508, 0), (2147483647, 0), (56, -1)])
def test_unsafe_size_or_pause_is_refused_with_nothing_sent(net, size, interval):
    _, a, b, *_ = net
    out = run_ping(a, "ping", b.addr4, count=1, size=size, interval=interval, prefix=WITHOUT_RAW)
    assert out.result == -1
    assert "ERROR = -22 --> Invalid argument" in out.stdout
    assert "socket error" not in out.stderr


def test_largest_payload_is_answered(net):
    _, a, b, *_ = net
    out = run_ping(a, "ping", b.addr4, count=1, size=65507)
    assert out.result == 0, out.stderr


def test_probes_carry_sequence_one_and_two_with_one_identifier(net):
    _, a, b, _, _, ab, _ = net
    cap = Capture(b, ab.ifname(b), seconds=3, expr="icmp")
    out = run_ping(a, "ping", b.addr4, count=2, size=56)
    assert out.result == 0
    assert cap.requests() == [(out.identifier, 1), (out.identifier, 2)]


def test_other_pinging_process_does_not_answer_our_probes(net):
    _, a, b, s, x, *_ = net
    # Another process of the namespace pings b for about 3 s: its replies reach
    # our raw socket too, and must not count as the silent host's answer.
    other = a.popen(ping_args("ping", b.addr4, interval=100000, count=40, size=56, level=0))
    try:
        silent = run_ping(a, "ping", s.addr4, count=1)
        assert silent.result == -1
        rejected = run_ping(a, "ping", x.addr4, count=2)
        assert rejected.result == 3
    finally:
        other.wait(timeout=30)
    # and the other way round: errors for another process's probes are not ours
    other = a.popen(ping_args("ping", x.addr4, interval=100000, count=40, size=56, level=0))
    try:
        answered = run_ping(a, "ping", b.addr4, count=5, interval=100000)
        assert answered.result == 0
    finally:
        other.wait(timeout=30)
