"""kolm_traceroute on namespace topologies, through the trace_driver program.

The chain: a (tracer) - r1 - r2 - b (destination), every router named in a's
hosts file, so reverse lookups never leave a's files.
"""
import re
import time

import pytest

from harness import Topology, driver, shapes

TEST_NAMES = {"r1": "r1.test", "r2": "r2.test", "b": "b.test"}


def parse_trace(text):
    out = {"hops": []}
    for line in text.splitlines():
        f = line.split("\t")
        if f[0] == "rc":
            out["rc"] = int(f[1])
        elif f[0] == "result":
            out.update(state=f[1], response_time=int(f[2]), numOfHops=int(f[3]),
                       has_hops=f[4] == "1")
        elif f[0] == "hop":
            out["hops"].append({"hophost": f[2], "address": f[3], "err": int(f[4]),
                                "rtt": f[5]})
        elif f[0] == "cpu_us":
            out["cpu_us"] = int(f[1])
    return out


def trace(host, options, packet_length=40, hops_to_print=None):
    cmd = [driver("trace_driver"), options, str(packet_length)]
    if hops_to_print is not None:
        cmd.append(str(hops_to_print))
    result = parse_trace(host.run(cmd).stdout)
    assert "rc" in result, "driver printed no result"
    return result


class Chain:
    """a - r1 - r2 - b with addresses and names known to a."""

    def __init__(self, topo, extra_host=False):
        self.topo = topo
        ch = shapes.chain(topo, routes=False)
        self.a, self.r1, self.r2, self.b = ch.near, ch.r1, ch.r2, ch.far
        self.l1, self.l2, self.l3 = ch.links
        self.c = None
        if extra_host:
            # A neighbour of the tracer's first router, to flood it from outside.
            self.c = topo.add_host("c")
            topo.add_link(self.r1, self.c, "198.51.100.12/30")
        topo.add_routes()
        # Routers answer from the address facing the tracer.
        self.r1_addr = self.l1.addr4(self.r1)
        self.r2_addr = self.l2.addr4(self.r2)
        self.b_addr = self.l3.addr4(self.b)
        self.a.set_hosts(ch.names())

    # An answer lost to a flood shows as waits before the answer ("1,0").
    def expect_router_hop(self, hop, router, lost_answers=False):
        name, address = {"r1": (TEST_NAMES["r1"], self.r1_addr),
                         "r2": (TEST_NAMES["r2"], self.r2_addr)}[router]
        assert (hop["hophost"], hop["address"], hop["err"]) == (name, address, 11)
        assert re.fullmatch(rtt_list(lost_answers), hop["rtt"]), hop

    def expect_destination_hop(self, hop, lost_answers=False):
        assert (hop["hophost"], hop["address"], hop["err"]) == (TEST_NAMES["b"], self.b_addr, 3)
        assert re.fullmatch(rtt_list(lost_answers), hop["rtt"]), hop


def rtt_list(lost_answers):
    return r"(\d+,){0,2}\d+" if lost_answers else r"\d+"


@pytest.fixture(scope="module")
def chain():
    """A chain the tests leave as they found it."""
    with Topology() as topo:
        yield Chain(topo)


@pytest.fixture
def own_chain():
    """A chain for a test that silences or floods part of it."""
    with Topology() as topo:
        yield Chain(topo, extra_host=True)


def expect_silent_hop(hop, rtt, err):
    assert (hop["hophost"], hop["address"], hop["rtt"], hop["err"]) == ("", "", rtt, err)


def test_three_hop_chain_names_every_hop(chain):
    r = trace(chain.a, "-w 1 " + TEST_NAMES["b"])
    assert (r["rc"], r["state"], r["numOfHops"]) == (0, "Complete", 3)
    assert r["response_time"] >= 0
    chain.expect_router_hop(r["hops"][0], "r1")
    chain.expect_router_hop(r["hops"][1], "r2")
    chain.expect_destination_hop(r["hops"][2])


def test_dotted_destination_and_attached_values(chain):
    r = trace(chain.a, "-m5 -q1 -w1 " + chain.b_addr)
    assert (r["rc"], r["state"], r["numOfHops"]) == (0, "Complete", 3)
    chain.expect_destination_hop(r["hops"][2])


def test_loopback_destination(chain):
    r = trace(chain.a, "-w 1 127.0.0.1")
    assert (r["rc"], r["state"], r["numOfHops"]) == (0, "Complete", 1)
    hop = r["hops"][0]
    assert (hop["address"], hop["err"]) == ("127.0.0.1", 3)
    assert hop["hophost"] != ""


def test_hop_limit_one_stops_at_the_first_router(chain):
    r = trace(chain.a, "-m 1 -w 1 " + chain.b_addr)
    assert (r["rc"], r["state"], r["numOfHops"]) == (-999, "Error_MaxHopCountExceeded", 1)
    assert r["response_time"] >= 0
    chain.expect_router_hop(r["hops"][0], "r1")


def test_interface_option(chain):
    r = trace(chain.a, "-i %s -q 1 -w 1 %s" % (chain.l1.ifname(chain.a), chain.b_addr))
    assert (r["rc"], r["numOfHops"]) == (0, 3)


def test_unresolvable_host():
    with Topology() as topo:
        a = topo.add_host("a")
        b = topo.add_host("b")
        topo.add_link(a, b, "203.0.113.0/30")
        topo.add_routes()
        b.dnsmasq(b.addr4, records={"probe.test": ["203.0.113.7"]})
        a.set_resolv([b.addr4], options="timeout:1 attempts:1")
        r = trace(a, "-w 1 nosuch.test")
        assert r["rc"] == -113  # -EHOSTUNREACH
        assert (r["state"], r["response_time"], r["numOfHops"], r["has_hops"]) == \
            ("Error_CannotResolveHostName", 0, 0, False)


def test_silent_middle_hop_repeats_the_latest_type(own_chain):
    own_chain.r2.silence_time_exceeded()
    r = trace(own_chain.a, "-w 1 " + own_chain.b_addr)
    assert (r["rc"], r["state"], r["numOfHops"]) == (0, "Complete", 3)
    own_chain.expect_router_hop(r["hops"][0], "r1")
    expect_silent_hop(r["hops"][1], "1,1,1", 11)
    own_chain.expect_destination_hop(r["hops"][2])


def test_silent_first_hop_has_code_0(own_chain):
    own_chain.r1.silence_time_exceeded()
    r = trace(own_chain.a, "-m 2 -q 1 -w 1 " + own_chain.b_addr)
    assert (r["rc"], r["numOfHops"]) == (-999, 2)
    expect_silent_hop(r["hops"][0], "1", 0)
    own_chain.expect_router_hop(r["hops"][1], "r2")


def test_destination_that_never_answers(own_chain):
    own_chain.b.silence_udp_probes()
    r = trace(own_chain.a, "-m 4 -q 2 -w 1 " + own_chain.b_addr)
    assert (r["rc"], r["state"], r["numOfHops"]) == (-999, "Error_MaxHopCountExceeded", 4)
    own_chain.expect_router_hop(r["hops"][0], "r1")
    own_chain.expect_router_hop(r["hops"][1], "r2")
    expect_silent_hop(r["hops"][2], "1,1", 11)
    expect_silent_hop(r["hops"][3], "1,1", 11)


# Sends, as fast as it can, ICMP errors that quote UDP datagrams like ours but
# from another program's socket (source port 9, never an ephemeral one): what
# a router's answers to another traceroute look like to our raw socket.
FORGER = r"""
import socket, struct, sys
tracer, dest = sys.argv[1], sys.argv[2]
def checksum(b):
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xffff)
    return ~(s + (s >> 16)) & 0xffff
quote = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 68, 1, 0, 1, 17, 0,
                    socket.inet_aton(tracer), socket.inet_aton(dest)) + struct.pack("!HHHH", 9, 33434, 48, 0)
msgs = []
for t, c in ((11, 0), (3, 3)):
    m = struct.pack("!BBHI", t, c, 0, 0) + quote
    msgs.append(struct.pack("!BBHI", t, c, checksum(m), 0) + quote)
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
while True:
    for m in msgs:
        s.sendto(m, (tracer, 0))
"""


def test_trace_amid_foreign_icmp_traffic(own_chain):
    """Echo floods at and from the tracer, another traceroute and forged
    answers to it reach the engine's raw socket while it waits at a silent
    hop; none of them may be taken as a hop."""
    ch = own_chain
    ch.r2.silence_time_exceeded()
    floods = [
        ch.c.popen(["ping", "-f", "-q", "-w", "60", ch.a.addr4]),
        ch.a.popen(["ping", "-f", "-q", "-w", "60", ch.b_addr]),
        ch.a.popen(["sh", "-c", "end=$(($(date +%%s) + 60)); while [ $(date +%%s) -lt $end ]; "
                    "do traceroute -n -q 1 -w 1 %s >/dev/null; done" % ch.b_addr]),
        ch.c.popen(["/usr/bin/python3", "-c", FORGER, ch.a.addr4, ch.b_addr]),
    ]
    time.sleep(0.5)
    try:
        for _ in range(2):
            r = trace(ch.a, "-w 1 " + ch.b_addr)
            assert (r["rc"], r["state"], r["numOfHops"]) == (0, "Complete", 3), r
            ch.expect_router_hop(r["hops"][0], "r1")
            expect_silent_hop(r["hops"][1], "1,1,1", 11)
            ch.expect_destination_hop(r["hops"][2])
    finally:
        for p in floods:
            p.kill()
            p.wait()
