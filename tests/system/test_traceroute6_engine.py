"""kolm_traceroute6 on the IPv6 chain client - r1 - r2 - server, through the
trace driver; the hop names come from the client's hosts file."""
import re

import pytest

from harness import Topology, driver
from harness.chains import chain

from test_traceroute_engine import parse_trace

TIME_EXCEEDED, UNREACHABLE = 3, 1


def trace6(host, options, packet_length=40):
    out = host.run([driver("trace_driver"), "-6", options, str(packet_length)], timeout=120).stdout
    # A logged refusal is a coloured console entry; its reset starts the next line.
    result = parse_trace(re.sub(r"\x1b\[[0-9;]*m", "", out))
    assert "rc" in result, "driver printed no result"
    return result


@pytest.fixture(scope="module")
def net():
    with Topology() as topo:
        yield chain(topo, routers=2, v4=False)


@pytest.fixture
def own_net():
    with Topology() as topo:
        yield chain(topo, routers=2, v4=False)


def hops_of(r):
    return [(h["hophost"], h["address"], h["err"]) for h in r["hops"]]


def answered_chain(ch):
    return list(zip(ch.names, ch.hops6, (TIME_EXCEEDED, TIME_EXCEEDED, UNREACHABLE)))


@pytest.mark.parametrize("target", ["address", "name"])
def test_three_hops_by_address_and_by_name(net, target):
    host = net.hops6[-1] if target == "address" else "server.test"
    r = trace6(net.client, "-w 1 " + host)
    assert (r["rc"], r["state"], r["numOfHops"]) == (0, "Complete", 3), r
    assert hops_of(r) == answered_chain(net)
    assert all(h["rtt"].isdigit() for h in r["hops"]), r


def test_records_hold_the_longest_ipv6_text(net):
    # 39 characters: more than route_hop's 16-character field could take.
    long = "2001:db8:ffff:ffff:ffff:ffff:ffff:fffe"
    net.server.add_address(long)
    r = trace6(net.client, "-q 1 -w 1 " + long)
    assert (r["rc"], r["numOfHops"]) == (0, 3), r
    assert r["hops"][2]["address"] == long


def test_hop_limit_and_loopback(net):
    r = trace6(net.client, "-m 1 -w 1 " + net.hops6[-1])
    assert (r["rc"], r["state"], r["numOfHops"]) == (-999, "Error_MaxHopCountExceeded", 1)
    assert hops_of(r) == answered_chain(net)[:1]
    r = trace6(net.client, "-w 1 ::1")
    assert (r["rc"], r["numOfHops"]) == (0, 1)
    assert (r["hops"][0]["address"], r["hops"][0]["err"]) == ("::1", UNREACHABLE)


def test_interface_option(net):
    r = trace6(net.client, "-i %s -q 1 -w 1 %s" % (net.links[0].ifname(net.client), net.hops6[-1]))
    assert (r["rc"], r["numOfHops"]) == (0, 3), r


@pytest.mark.parametrize("text", ["nosuch.test", "198.51.100.1"])
def test_what_does_not_resolve_to_ipv6(net, text):
    r = trace6(net.client, "-w 1 " + text)
    assert r["rc"] == -113  # -EHOSTUNREACH
    assert (r["state"], r["response_time"], r["numOfHops"], r["has_hops"]) == \
        ("Error_CannotResolveHostName", 0, 0, False)


def test_option_errors_as_for_ipv4(net):
    for options, rc in (("-m 0 ::1", -22), ("-q 4 ::1", -22), ("-w 0 ::1", -22), ("-m 5", -1)):
        r = trace6(net.client, options)
        assert (r["rc"], r["state"]) == (rc, "Error_Internal"), (options, r)
    out = net.client.run([driver("trace_driver"), "-6", "-m 0 ::1"]).stdout
    assert re.search(r"libdiagnostics\{kolm_traceroute6, \d+\}:ERROR = -22 --> Invalid argument", out), out


def test_silent_router_and_silent_destination(own_net):
    ch = own_net
    ch.routers[1].silence_time_exceeded()
    r = trace6(ch.client, "-w 1 " + ch.hops6[-1])
    assert (r["rc"], r["numOfHops"]) == (0, 3), r
    assert hops_of(r)[0] == answered_chain(ch)[0]
    assert (r["hops"][1]["hophost"], r["hops"][1]["address"], r["hops"][1]["rtt"]) == ("", "", "1,1,1")
    ch.server.silence_udp_probes()
    r = trace6(ch.client, "-m 4 -q 2 -w 1 " + ch.hops6[-1])
    assert (r["rc"], r["state"], r["numOfHops"]) == (-999, "Error_MaxHopCountExceeded", 4), r
    assert [h["rtt"] for h in r["hops"][1:]] == ["1,1"] * 3
