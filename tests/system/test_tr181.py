"""The agents' object "diagnosticsd.tr181": IPPing and TraceRoute as the
model defines them, on a client with two uplinks.

    client -(1)- r1 -(2)- r2 -(3)- server
    client -(4)- rb -(5)- r2

The client's default route leaves through r1; a second one, of a higher
metric, through rb."""
# ctest: SANITIZED
# ctest: TIMEOUT 240
import json
import queue
import random
import re
import time

import pytest

from harness import Topology
from harness.chains import chain
from harness.paths import binary, require
from bus_watch import Subscriber
from daemon_support import daemon_on, wait_until

OBJECT = "diagnosticsd.tr181"
INVALID = 256 - 2  # the CLI exits with 256 - status


def call(sb, method, timeout=60, **values):
    r = sb.ubus("-t", str(timeout), "call", OBJECT, method, json.dumps(values), timeout=timeout + 10)
    data = json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else None
    return r.returncode, data


def call_in_background(sb, method, **values):
    return sb.popen([require(binary("ubus")), "-t", "120", "call", OBJECT, method, json.dumps(values)])


def counter(host, table):
    out = host.run(["nft", "list", "table", "inet", table]).stdout
    return int(re.search(r"counter packets (\d+)", out).group(1))


@pytest.fixture(scope="module")
def net():
    with Topology() as topo:
        client, r1, r2, rb = topo.add_host("client"), topo.add_router("r1"), topo.add_router("r2"), \
            topo.add_router("rb")
        server = topo.add_host("server")
        l1 = topo.add_link(client, r1, "198.51.100.0/30", "2001:db8:1::/64")
        topo.add_link(r1, r2, "198.51.100.4/30", "2001:db8:2::/64")
        l3 = topo.add_link(r2, server, "198.51.100.8/30", "2001:db8:3::/64")
        l4 = topo.add_link(client, rb, "198.51.100.12/30", "2001:db8:4::/64")
        topo.add_link(rb, r2, "198.51.100.16/30", "2001:db8:5::/64")
        topo.add_routes()
        dev1, dev4 = l1.ifname(client), l4.ifname(client)
        # Defaults, so that whatever the route table holds a device bound
        # to either uplink has a way out; the first one wins otherwise.
        for family, via1, via4 in ((4, l1.addr4(r1), l4.addr4(rb)), (6, l1.addr6(r1), l4.addr6(rb))):
            client.run(["ip", f"-{family}", "route", "replace", "default", "via", via1, "dev", dev1, "metric", "10"])
            client.run(["ip", f"-{family}", "route", "add", "default", "via", via4, "dev", dev4, "metric", "20"])
            # The specific routes the harness made go through one uplink or
            # the other: the first one is what the test takes as the default.
        for prefix in ("198.51.100.8/30", "2001:db8:3::/64"):
            client.run(["ip", "route", "replace", prefix, "via",
                        l1.addr4(r1) if ":" not in prefix else l1.addr6(r1), "dev", dev1])
        client.set_hosts({"server.test": [l3.addr4(server), l3.addr6(server)]})
        with daemon_on(client) as sb:
            yield {"topo": topo, "sb": sb, "client": client, "r1": r1, "r2": r2, "rb": rb, "server": server,
                   "dev1": dev1, "dev4": dev4, "server4": l3.addr4(server), "server6": l3.addr6(server),
                   "client4": l1.addr4(client), "client4b": l4.addr4(client),
                   "r1_4": l1.addr4(r1), "rb_4": l4.addr4(rb)}


@pytest.fixture(autouse=True)
def clean_rules(net):
    yield
    for host in ("r1", "r2", "rb", "server"):
        net[host].run(["nft", "flush", "ruleset"])


def test_interface_picks_the_second_uplink(net):
    sb = net["sb"]
    rc, plain = call(sb, "IPPing", Host=net["server4"], NumberOfRepetitions=1)
    assert rc == 0 and plain["IPAddressUsed"] == net["client4"], plain
    rc, bound = call(sb, "IPPing", Host=net["server4"], NumberOfRepetitions=1, Interface=net["dev4"])
    assert rc == 0 and bound["Status"] == "Complete", bound
    assert bound["IPAddressUsed"] == net["client4b"]
    rc, trace = call(sb, "TraceRoute", Host=net["server4"], Interface=net["dev4"], Timeout=1000)
    assert rc == 0 and trace["Status"] == "Complete", trace
    assert trace["RouteHops"][0]["HostAddress"] == net["rb_4"]
    assert trace["IPAddressUsed"] == net["client4b"]


DSCP_COUNT = """
table inet dscp {
  chain forward {
    type filter hook forward priority 0;
    ip daddr %s ip dscp ef counter
    ip6 daddr %s ip6 dscp ef counter
  }
}
"""


@pytest.mark.parametrize("family", [4, 6])
def test_dscp_marks_every_probe(net, family):
    sb, r1 = net["sb"], net["r1"]
    r1.nft(DSCP_COUNT % (net["server4"], net["server6"]))
    host = net["server4"] if family == 4 else net["server6"]
    rc, ping = call(sb, "IPPing", Host=host, NumberOfRepetitions=4, DSCP=46)
    assert rc == 0 and ping["SuccessCount"] == 4, ping
    out = r1.run(["nft", "list", "table", "inet", "dscp"]).stdout
    counts = [int(n) for n in re.findall(r"counter packets (\d+)", out)]
    assert counts == ([4, 0] if family == 4 else [0, 4]), out
    rc, trace = call(sb, "TraceRoute", Host=host, DSCP=46, NumberOfTries=2, Timeout=1000)
    assert rc == 0 and trace["Status"] == "Complete", trace
    out = r1.run(["nft", "list", "table", "inet", "dscp"]).stdout
    counts = [int(n) for n in re.findall(r"counter packets (\d+)", out)]
    # The tries of the hops behind r1 (r2 and the server), two each.
    assert counts == ([8, 0] if family == 4 else [0, 8]), out


DROP_2_AND_4 = """
table inet loss {
  chain input {
    type filter hook input priority 0;
    icmp type echo-request numgen inc mod 5 { 1, 3 } drop
  }
}
"""


def test_every_repetition_is_sent_and_loss_is_counted(net):
    sb, server = net["sb"], net["server"]
    server.nft(DROP_2_AND_4)
    rc, ping = call(sb, "IPPing", Host=net["server4"], NumberOfRepetitions=5, Timeout=500)
    assert rc == 0, ping
    assert (ping["Status"], ping["SuccessCount"], ping["FailureCount"]) == ("Complete", 3, 2), ping
    # The averages are over the three replies.
    detailed = ping["AverageResponseTimeDetailed"]
    assert 0 < ping["MinimumResponseTimeDetailed"] <= detailed <= ping["MaximumResponseTimeDetailed"]


def test_rttimes_has_an_entry_for_every_try(net):
    sb, r2 = net["sb"], net["r2"]
    r2.silence_time_exceeded()
    rc, trace = call(sb, "TraceRoute", Host=net["server4"], NumberOfTries=3, Timeout=300)
    assert rc == 0 and trace["Status"] == "Complete", trace
    hops = trace["RouteHops"]
    assert len(hops) == 3
    for hop in (hops[0], hops[2]):
        times = hop["RTTimes"].split(",")
        assert len(times) == 3 and all(int(t) >= 1 for t in times), hop
    assert hops[1]["RTTimes"] == "0,0,0" and hops[1]["HostAddress"] == "", hops[1]


def test_a_router_without_a_route_ends_both_traces_at_once(net):
    sb, client = net["sb"], net["client"]
    target = "203.0.113.99"
    start = time.monotonic()
    rc, trace = call(sb, "TraceRoute", Host=target, Timeout=1000)
    took = time.monotonic() - start
    assert rc == 0 and trace["Status"] == "Error_NoRouteToHost", trace
    assert [h["HostAddress"] for h in trace["RouteHops"]] == [net["r1_4"]]
    assert trace["RouteHops"][0]["ErrorCode"] == 0  # network unreachable
    assert took < 2.0, took
    # The daemon's own "tracert": the path up to that router, and a state that says so.
    r = sb.ubus("call", "diagnosticsd", "tracert", json.dumps({"host": target, "timeout": 1}))
    assert r.returncode == 0
    text = wait_until(lambda: sb.read("/tmp/diagnostics/traceroute_status_file"), timeout=30)
    lines = text.splitlines()
    assert lines[0].startswith(f"state:Error_NoRouteToHost numOfHops:1 Host:{target} "), text
    assert f"hophost_address:{net['r1_4']} " in lines[1] and "hophost_err_code:3 " in lines[1], text


def test_protocol_version_forces_the_family_of_a_dual_stack_name(net):
    sb = net["sb"]
    rc, any_ = call(sb, "IPPing", Host="server.test", NumberOfRepetitions=1)
    assert rc == 0 and any_["X_DIAGNOSTICSD_HostAddress"] == net["server4"], any_
    rc, six = call(sb, "IPPing", Host="server.test", NumberOfRepetitions=1, ProtocolVersion="IPv6")
    assert rc == 0 and six["Status"] == "Complete", six
    assert (six["X_DIAGNOSTICSD_HostAddress"], six["X_DIAGNOSTICSD_ProtocolVersion"]) == (net["server6"], "IPv6")
    rc, trace = call(sb, "TraceRoute", Host="server.test", ProtocolVersion="IPv6", Timeout=1000)
    assert rc == 0 and trace["RouteHops"][-1]["HostAddress"] == net["server6"], trace


COUNT_ECHO = """
table inet echoes {
  chain input {
    type filter hook input priority 0;
    icmp type echo-request counter
  }
}
"""

SILENT = """
table inet silent {
  chain input {
    type filter hook input priority 0;
    icmp type echo-request counter drop
  }
}
"""


def test_each_request_runs_a_new_test(net):
    sb, server = net["sb"], net["server"]
    server.nft(COUNT_ECHO)
    rc1, first = call(sb, "IPPing", Host=net["server4"], NumberOfRepetitions=2)
    rc2, second = call(sb, "IPPing", Host=net["server4"], NumberOfRepetitions=2)
    assert rc1 == rc2 == 0
    assert second["X_DIAGNOSTICSD_RunID"] != first["X_DIAGNOSTICSD_RunID"]
    assert counter(server, "echoes") == 4


def test_cancel_ends_a_long_run_with_what_it_measured(net):
    sb, server = net["sb"], net["server"]
    server.nft(SILENT)
    rc, before = call(sb, "IPPing", Host=net["server4"], NumberOfRepetitions=1, Timeout=100)
    run_id = before["X_DIAGNOSTICSD_RunID"] + 1
    caller = call_in_background(sb, "IPPing", Host=net["server4"], NumberOfRepetitions=100, Timeout=1000)
    # The first probe of the earlier run, then three of this one: two have
    # timed out.
    assert wait_until(lambda: counter(server, "silent") >= 4, timeout=30)
    rc, _ = call(sb, "Cancel", RunID=run_id)
    assert rc == 0
    out, _ = caller.communicate(timeout=30)
    result = json.loads(out)
    assert result["Status"] == "Canceled" and result["X_DIAGNOSTICSD_RunID"] == run_id, result
    assert result["SuccessCount"] == 0 and 2 <= result["FailureCount"] < 100, result
    assert call(sb, "Cancel", RunID=run_id)[0] == 256 - 4  # ended: not found


def subscribed_to_object(sb):
    """A subscriber of the agents' object that has heard the daemon: until
    the broker has told the daemon of it, runs are announced by event alone."""
    sub = Subscriber(sb, OBJECT)
    for _ in range(100):
        rc, result = call(sb, "IPPing", Host="127.0.0.1", NumberOfRepetitions=1)
        assert rc == 0
        # Notifications come before the reply: this run's is queued by now,
        # unless the daemon did not know of the subscriber yet. Whatever
        # earlier tries left is read up to it.
        try:
            while True:
                kind, data = sub.notes.get(timeout=0.5)
                if kind == "IPPing" and data["X_DIAGNOSTICSD_RunID"] == result["X_DIAGNOSTICSD_RunID"]:
                    return sub
        except queue.Empty:
            continue
    raise AssertionError("the subscriber never heard the daemon")


def test_progress_comes_per_probe_and_per_hop_before_the_result(net):
    sb = net["sb"]
    sub = subscribed_to_object(sb)
    try:
        rc, ping = call(sb, "IPPing", Host=net["server4"], NumberOfRepetitions=3)
        notes = sub.until("IPPing", timeout=30)
        probes = [d for kind, d in notes if kind == "IPPing.probe" and d["X_DIAGNOSTICSD_RunID"] == ping["X_DIAGNOSTICSD_RunID"]]
        assert [p["Repetition"] for p in probes] == [1, 2, 3] and all(p["Status"] == "Reply" for p in probes), notes
        assert notes[-1][1] == ping
        rc, trace = call(sb, "TraceRoute", Host=net["server4"], NumberOfTries=2, Timeout=1000)
        notes = sub.until("TraceRoute", timeout=30)
        hops = [d for kind, d in notes if kind == "TraceRoute.hop"]
        assert [h["HopNumber"] for h in hops] == [1, 2, 3], notes
        assert [h["HostAddress"] for h in hops] == [h["HostAddress"] for h in trace["RouteHops"]]
        assert notes[-1][1] == trace
    finally:
        sub.close()


@pytest.mark.parametrize("method, values", [
    ("IPPing", {}),
    ("IPPing", {"Host": ""}),
    ("IPPing", {"Host": "server.test", "NumberOfRepetitions": 0}),
    ("IPPing", {"Host": "server.test", "NumberOfRepetitions": "3"}),
    ("IPPing", {"Host": "server.test", "Timeout": 0}),
    ("IPPing", {"Host": "server.test", "DataBlockSize": 0}),
    ("IPPing", {"Host": "server.test", "DataBlockSize": 65536}),
    ("IPPing", {"Host": "server.test", "DSCP": 64}),
    ("IPPing", {"Host": "server.test", "ProtocolVersion": "IPv5"}),
    ("IPPing", {"Host": "server.test", "Interface": "nosuchdev0"}),
    ("TraceRoute", {"Host": "server.test", "NumberOfTries": 4}),
    ("TraceRoute", {"Host": "server.test", "MaxHopCount": 65}),
    ("TraceRoute", {"Host": "server.test", "MaxHopCount": True}),
    ("Cancel", {"RunID": "1"}),
])
def test_bad_input_is_refused(net, method, values):
    rc, _ = call(net["sb"], method, **values)
    assert rc == INVALID


def debian_hops(host, family, target):
    """The address each hop of `traceroute -n -q 3 -m 30` answered from ("" for none)."""
    out = host.run(["traceroute", f"-{family}", "-n", "-q", "3", "-w", "1", "-m", "30", target],
                   timeout=120).stdout
    hops = []
    for line in out.splitlines()[1:]:
        words = line.split()
        if not words or not words[0].isdigit():
            continue
        hops.append(next((w for w in words[1:] if re.fullmatch(r"[0-9a-f.:]+", w) and ("." in w or ":" in w)), ""))
    return hops


@pytest.mark.parametrize("family", [4, 6])
@pytest.mark.parametrize("seed", [5, 17])
def test_same_hops_as_debian_traceroute(family, seed):
    rng = random.Random(seed * 10 + family)
    routers = rng.randint(1, 5)
    with Topology() as topo:
        ch = chain(topo, routers=routers, v4=family == 4, v6=family == 6, names=False)
        for r in ch.routers:
            if rng.random() < 0.3:
                r.silence_time_exceeded()
        target = ch.target(family)
        theirs = debian_hops(ch.client, family, target)
        with daemon_on(ch.client) as sb:
            rc, trace = call(sb, "TraceRoute", Host=target, NumberOfTries=3, Timeout=1000)
        assert rc == 0 and trace["Status"] == "Complete", trace
        assert [h["HostAddress"] for h in trace["RouteHops"]] == theirs, (trace, theirs)
