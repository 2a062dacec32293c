""""ping" and "tracert" over IPv6 through the real broker and CLI, on the
IPv6 chain client - r1 - r2 - server (2001:db8::/32 only): the family each
host text picks, the status files, the result sets and the notifications.

The client also has a dual-stack neighbour d, for the name with both kinds
of records (IPv4 is used). Names come from dnsmasq on the client's own
loopback; reverse names of the hops from the hosts file.
"""
# ctest: SANITIZED
import json
import re

import pytest

from harness import Topology
from harness.chains import chain, link_local
from bus_watch import Listener, PING_STATUS, TRACE_STATUS, subscribed
from daemon_support import children_of, daemon_on, ping, wait_until

DNS = "2001:db8:53::53"
LOOP = "2001:db8:99::1"   # r1 and r2 route it to each other


def line(state, host, succ, fail):
    return f"state:{state} host:{host} succ_count:{succ} fail_count:{fail} repeat:0 \n"


@pytest.fixture(scope="module")
def net():
    with Topology() as topo:
        ch = chain(topo, routers=2, v4=False)
        client, (r1, r2), server = ch.client, ch.routers, ch.server
        d = topo.add_host("d")
        topo.add_link(client, d, "203.0.113.0/30", v6="2001:db8:d::/64")
        topo.add_routes()
        # the hop limit: probes to LOOP circle between the routers
        r1.run(["ip", "-6", "route", "add", "2001:db8:99::/64", "via", ch.links[1].addr6(r2)])
        r2.run(["ip", "-6", "route", "add", "2001:db8:99::/64", "via", ch.links[1].addr6(r1)])
        client.run(["ip", "-6", "route", "add", "2001:db8:99::/64", "via", ch.links[0].addr6(r1)])
        client.dnsmasq(DNS, records={"v6only.test": ch.hops6[-1],
                                     "both.test": [d.addr4, d.addr6]})
        client.set_resolv([DNS], options="timeout:1 attempts:1")
        hosts = dict(zip(ch.names, ch.hops6))
        hosts["d.test"] = [d.addr4, d.addr6]
        client.set_hosts(hosts)
        with daemon_on(client) as sb, Listener(sb, "diagnosticsd.*") as listener:
            yield {"sb": sb, "listener": listener, "ch": ch, "d": d,
                   "r1_local": link_local(r1, ch.links[0].ifname(r1)),
                   "client_if": ch.links[0].ifname(client)}


@pytest.fixture
def env(net):
    yield net
    for h in [net["ch"].server, net["ch"].routers[1], net["d"]]:
        h.run(["nft", "flush", "ruleset"])
    wait_until(lambda: not children_of(net["sb"].daemon.pid), timeout=60)


def next_event(listener, name):
    event = listener.next()
    while event["name"] != name:
        event = listener.next()
    return event


# ---- "ping" --------------------------------------------------------------------

# name: (host, prepare the server, count, status line (state, succ, fail),
#        the set's protocol, who answers)
PING_CASES = {
    "answering": ("server6", None, 3, ("Success", 3, 0), "IPv6", "server6"),
    "rejecting": ("server6", "reject_echo6", 3, ("Failed", 0, 3), "IPv6", "server6"),
    "silent": ("server6", "silence_echo6", 3, ("Failed", 0, 1), "IPv6", None),
    "unresolvable": ("nosuch.test", None, 2, ("Failed", 0, 0), None, None),
    "name_with_only_aaaa": ("v6only.test", None, 2, ("Success", 2, 0), "IPv6", "server6"),
    "name_with_both_records": ("both.test", None, 2, ("Success", 2, 0), "IPv4", "d4"),
    "link_local_with_zone": ("r1_zone", None, 2, ("Success", 2, 0), "IPv6", "r1_local"),
}


def resolve(net, key):
    ch, d = net["ch"], net["d"]
    return {"server6": ch.hops6[-1], "d4": d.addr4,
            "r1_local": net["r1_local"],
            "r1_zone": f"{net['r1_local']}%{net['client_if']}"}.get(key, key)


@pytest.mark.parametrize("case", list(PING_CASES))
def test_ping(env, case):
    sb, listener, ch = env["sb"], env["listener"], env["ch"]
    host_key, prepare, count, (state, succ, fail), protocol, answerer = PING_CASES[case]
    host = resolve(env, host_key)
    if prepare:
        getattr(ch.server, prepare)()
    with subscribed(sb, listener) as sub:
        assert ping(sb, host=host, count=count).returncode == 0
        notes = sub.until("ping")
    data = next_event(listener, "diagnosticsd.ping")["data"]
    assert notes[-1][1] == data
    # The status line keeps its format, with the host text as given.
    assert sb.read(PING_STATUS) == line(state, host, succ, fail)
    assert data["Host"] == host
    assert (data["SuccessCount"], data["FailureCount"]) == (succ, fail), data
    if protocol is None:
        assert data["DiagnosticsState"] == "Error_CannotResolveHostName", data
        return
    assert data.get("ProtocolVersion") == protocol, data
    probes = [d for kind, d in notes if kind == "ping.probe"]
    assert len(probes) == succ + fail
    assert {p["HostAddress"] for p in probes} == {resolve(env, answerer) if answerer else ""}
    if case == "rejecting":
        # ICMPv6 destination unreachable, address unreachable
        assert {(p["Status"], p["ICMPType"], p["ICMPCode"]) for p in probes} == {("Error", 1, 3)}


def test_ipv6_literal_passes_the_argument_checks_that_still_refuse(env):
    sb = env["sb"]
    sb.write(PING_STATUS, "old\n")
    for host in ("2001:db8::1 x", "2001:db8::1\n", "-2001:db8::1" * 30):
        assert ping(sb, host=host, count=1).returncode != 0
    assert sb.read(PING_STATUS) == "old\n"
    r = sb.ubus("call", "diagnosticsd", "tracert", json.dumps({"host": "-::1"}), timeout=30)
    assert r.returncode != 0 and "(Invalid argument)" in r.stderr


# ---- "tracert" ------------------------------------------------------------------

_traced = [None]


def tracert(sb, host, timeout=1):
    assert host != _traced[0], "a repeated host starts nothing"
    r = sb.ubus("call", "diagnosticsd", "tracert", json.dumps({"host": host, "timeout": timeout}),
                timeout=30)
    assert r.returncode == 0, r
    _traced[0] = host


def hop_line(name, address, rtt, code):
    return f"hophost:{name} hophost_address:{address} hophost_rtt_time:{rtt} hophost_err_code:{code} \n"


def test_trace_names_every_hop_with_icmpv6_types_and_codes(env):
    sb, listener, ch = env["sb"], env["listener"], env["ch"]
    with subscribed(sb, listener) as sub:
        tracert(sb, ch.hops6[-1])
        notes = sub.until("tracert")
    event = next_event(listener, "diagnosticsd.tracert")
    text = event["file"]
    assert event["file"] == sb.read(TRACE_STATUS)
    lines = text.splitlines(keepends=True)
    assert re.fullmatch(rf"state:Complete numOfHops:3 Host:{re.escape(ch.hops6[-1])} timeout:1 "
                        r"response_time:\d+ \n", lines[0]), text
    # hophost_err_code: the ICMPv6 type (3 time exceeded, 1 unreachable)
    for got, name, address, code in zip(lines[1:], ch.names, ch.hops6, (3, 3, 1)):
        assert re.fullmatch(re.escape(hop_line(name, address, "@", code)).replace("@", r"\d+"), got), text
    data = event["data"]
    assert data.get("ProtocolVersion") == "IPv6", data
    # "ErrorCode": the ICMPv6 code (0 time exceeded in transit, 4 port unreachable)
    assert [(h["Host"], h["HostAddress"], h["ErrorCode"]) for h in data["RouteHops"]] == \
        list(zip(ch.names, ch.hops6, (0, 0, 4)))
    hops = [d for kind, d in notes if kind == "tracert.hop"]
    assert [h["HopHostAddress"] for h in hops] == ch.hops6


@pytest.mark.parametrize("case", ["name_with_only_aaaa", "silent_router", "rejecting_destination",
                                  "hop_limit", "unresolvable", "name_with_both_records"])
def test_trace(env, case):
    sb, listener, ch, d = env["sb"], env["listener"], env["ch"], env["d"]
    host = {"name_with_only_aaaa": "v6only.test", "silent_router": ch.hops6[-1],
            "rejecting_destination": "server.test", "hop_limit": LOOP,
            "unresolvable": "nosuch.test", "name_with_both_records": "both.test"}[case]
    if case == "silent_router":
        ch.routers[1].silence_time_exceeded()
    if case == "rejecting_destination":
        ch.server.nft("table ip6 rej {\n  chain c {\n    type filter hook input priority 0; policy accept;\n"
                      "    udp dport 33434 reject with icmpv6 type admin-prohibited\n  }\n}\n")
    if _traced[0] == host:
        tracert(sb, "::1")
        next_event(listener, "diagnosticsd.tracert")
    tracert(sb, host)
    event = next_event(listener, "diagnosticsd.tracert")
    text, data = event["file"], event["data"]
    first = text.splitlines()[0]
    if case == "unresolvable":
        assert text == "state:Error_CannotResolveHostName numOfHops:0 Host:nosuch.test timeout:1 response_time:0 \n"
        return
    if case == "hop_limit":
        assert first.startswith("state:Error_MaxHopCountExceeded numOfHops:15 "), text
        assert text.count("\n") == 1
        assert data["DiagnosticsState"] == "Error_MaxHopCountExceeded"
        return
    if case == "name_with_both_records":
        assert first.startswith("state:Complete numOfHops:1 Host:both.test "), text
        assert text.splitlines()[1].startswith(f"hophost:d.test hophost_address:{d.addr4} "), text
        assert data.get("ProtocolVersion") == "IPv4", data
        return
    assert first.startswith(f"state:Complete numOfHops:3 Host:{host} "), text
    hops = text.splitlines(keepends=True)[1:]
    if case == "silent_router":
        assert hops[1] == hop_line("", "", "1,1,1", hops[1].split(":")[-1].strip()), text
        assert data["RouteHops"][1]["HostAddress"] == ""
    if case == "rejecting_destination":
        # admin-prohibited: type 1 in the file, code 1 in the set
        assert hops[2].startswith(f"hophost:server.test hophost_address:{ch.hops6[-1]} "), text
        assert hops[2].endswith(" hophost_err_code:1 \n"), text
        assert data["RouteHops"][2]["ErrorCode"] == 1, data


CAP_NET_RAW = 1 << 13


def test_ipv6_needs_no_capability_beyond_net_raw(env):
    """A daemon holding CAP_NET_RAW alone pings and traces over IPv6."""
    from harness import Sandbox
    ch = env["ch"]
    with Sandbox(ch.client) as sb:
        sb.start_ubusd()
        sb.start_daemon(wrapper=["setpriv", "--inh-caps", "-all,+net_raw", "--ambient-caps", "-all,+net_raw",
                                 "--bounding-set", "-all,+net_raw"])
        with open(f"/proc/{sb.daemon.pid}/status") as f:
            caps = dict(line.split(":", 1) for line in f.read().splitlines())
        assert int(caps["CapEff"], 16) == CAP_NET_RAW
        with Listener(sb, "diagnosticsd.*") as listener:
            assert ping(sb, host=ch.hops6[-1], count=2).returncode == 0
            assert sb.read(PING_STATUS) == line("Success", ch.hops6[-1], 2, 0)
            r = sb.ubus("call", "diagnosticsd", "tracert", json.dumps({"host": ch.hops6[-1], "timeout": 1}))
            assert r.returncode == 0, r
            event = next_event(listener, "diagnosticsd.tracert")
        assert event["file"].startswith(f"state:Complete numOfHops:3 Host:{ch.hops6[-1]} "), \
            event["file"] + sb.daemon_log()
