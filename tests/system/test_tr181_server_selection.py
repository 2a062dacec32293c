"""ServerSelectionDiagnostics of "diagnosticsd.tr181": two servers behind
links that delay every frame both ways (harness.delay: vde2's wirefilter),
and a third that answers nothing:

    client -(1)- r1 -(5 ms each way)-- near
                 r1 -(20 ms each way)- far
                 r1 -(3)-------------- quiet

near and far run the daemon's echo server (UDPEchoConfig) on port 7 for
"UDP Echo"; every host answers ICMP echo but quiet, which drops all."""
# ctest: TIMEOUT 240
import queue
import shutil

import pytest

from harness import Topology
from harness.delay import delay_link
from bus_watch import Subscriber
from udp_diag_support import INVALID, OBJECT, DiagDaemon, answered, call, echo_server, server_counts

NEAR_MS, FAR_MS = 5, 20


@pytest.fixture(scope="module")
def net():
    for program in ("vde_switch", "wirefilter"):
        if shutil.which(program) is None:
            pytest.skip(f"needs vde2's {program} (scripts/install-deps.sh)")
    with Topology() as topo:
        c, r1 = topo.add_host("client"), topo.add_router("r1")
        near, far, quiet = topo.add_host("near"), topo.add_host("far"), topo.add_host("quiet")
        l1 = topo.add_link(c, r1, "198.51.100.0/30", "2001:db8:1::/64")
        ln = topo.add_link(r1, near, "198.51.100.4/30", "2001:db8:2::/64")
        lf = topo.add_link(r1, far, "198.51.100.8/30", "2001:db8:3::/64")
        lq = topo.add_link(r1, quiet, "198.51.100.12/30", "2001:db8:4::/64")
        # Before the routes: the servers' addresses move to the delaying tap.
        delay_link(near, ln, NEAR_MS)
        delay_link(far, lf, FAR_MS)
        topo.add_routes()
        quiet.nft("""table inet quiet {
    chain input {
        type filter hook input priority 0;
        icmp type echo-request drop
        icmpv6 type echo-request drop
        udp dport 7 drop
    }
}
""")
        c.set_hosts({"near.test": [ln.addr4(near), ln.addr6(near)], "far.test": [lf.addr4(far), lf.addr6(far)],
                     "quiet.test": [lq.addr4(quiet)]})
        # The routers' neighbours are known before any probe: no first round
        # that waits for address resolution across the delay.
        for link, host in ((ln, near), (lf, far)):
            r1.run(["ping", "-c", "1", "-W", "5", link.addr4(host)])
            r1.run(["ping", "-6", "-c", "1", "-W", "5", link.addr6(host)])
        with DiagDaemon(near) as near_sb, DiagDaemon(far) as far_sb, DiagDaemon(c) as client:
            for sb in (near_sb, far_sb):
                echo_server(sb, 7)
            yield {"client": client, "near": near_sb, "far": far_sb, "client4": l1.addr4(c),
                   "client6": l1.addr6(c), "near4": ln.addr4(near), "far4": lf.addr4(far)}


def select(net, **values):
    return answered(net["client"], "ServerSelectionDiagnostics", **values)


def hosts_of(res):
    return {h["Host"]: h for h in res["X_DIAGNOSTICSD_Hosts"]}


@pytest.mark.parametrize("protocol, family", [("ICMP", 4), ("ICMP", 6), ("UDP Echo", 4), ("UDP Echo", 6)])
def test_the_nearer_server_is_the_fastest(net, protocol, family):
    before = [server_counts(net[h]) for h in ("near", "far")]
    res = select(net, HostList="far.test, near.test", Protocol=protocol, ProtocolVersion=f"IPv{family}",
                 NumberOfRepetitions=3, Timeout=2000)
    assert res["Status"] == "Complete", res
    assert res["FastestHost"] == "near.test"
    assert res["IPAddressUsed"] == net[f"client{family}"]
    assert res["X_DIAGNOSTICSD_Protocol"] == protocol
    hosts = hosts_of(res)
    assert [h["Host"] for h in res["X_DIAGNOSTICSD_Hosts"]] == ["far.test", "near.test"]
    for name, delay in (("near.test", NEAR_MS), ("far.test", FAR_MS)):
        h = hosts[name]
        assert (h["SuccessCount"], h["FailureCount"]) == (3, 0), h
        # Each way is delayed (wirefilter's timer lets a frame go up to
        # about a millisecond early).
        assert (2 * delay - 3) * 1000 <= h["MinimumResponseTime"] <= h["AverageResponseTime"] \
            <= h["MaximumResponseTime"]
    assert hosts["near.test"]["AverageResponseTime"] < hosts["far.test"]["AverageResponseTime"]
    near = hosts["near.test"]
    assert (res["MinimumResponseTime"], res["AverageResponseTime"], res["MaximumResponseTime"]) == \
        (near["MinimumResponseTime"], near["AverageResponseTime"], near["MaximumResponseTime"])
    after = [server_counts(net[h]) for h in ("near", "far")]
    sent = 3 if protocol == "UDP Echo" else 0
    assert [(a[0] - b[0], a[1] - b[1]) for a, b in zip(after, before)] == [(sent, sent)] * 2


def test_a_silent_host_does_not_win(net):
    res = select(net, HostList="quiet.test,far.test", NumberOfRepetitions=2, Timeout=300)
    assert res["Status"] == "Complete" and res["FastestHost"] == "far.test", res
    quiet = hosts_of(res)["quiet.test"]
    assert (quiet["SuccessCount"], quiet["FailureCount"], quiet["AverageResponseTime"]) == (0, 2, 0)
    # None answers: no fastest host, and the model's zeros.
    res = select(net, HostList="quiet.test", Protocol="UDP Echo", NumberOfRepetitions=2, Timeout=300)
    assert res["Status"] == "Complete", res
    assert (res["FastestHost"], res["AverageResponseTime"], res["MinimumResponseTime"],
            res["MaximumResponseTime"], res["IPAddressUsed"]) == ("", 0, 0, 0, "")


def test_a_host_that_does_not_resolve_is_skipped(net):
    res = select(net, HostList="nowhere.test,near.test", NumberOfRepetitions=1, Timeout=2000)
    assert res["Status"] == "Complete" and res["FastestHost"] == "near.test", res
    nowhere = hosts_of(res)["nowhere.test"]
    assert nowhere["Status"] == "Error_CannotResolveHostName"
    assert (nowhere["HostAddress"], nowhere["SuccessCount"], nowhere["FailureCount"]) == ("", 0, 0)
    res = select(net, HostList="nowhere.test, elsewhere.test", NumberOfRepetitions=1, Timeout=2000)
    assert res["Status"] == "Error_CannotResolveHostName" and res["FastestHost"] == "", res


def test_rounds_probe_one_host_after_the_other(net):
    sb = net["client"]
    sub = Subscriber(sb, OBJECT)
    try:
        # Until the daemon has heard of the subscriber, runs go unannounced.
        for _ in range(100):
            res = select(net, HostList=net["near4"], NumberOfRepetitions=1, Timeout=2000)
            try:
                while True:
                    kind, data = sub.notes.get(timeout=0.5)
                    if kind == "ServerSelectionDiagnostics" and \
                            data["X_DIAGNOSTICSD_RunID"] == res["X_DIAGNOSTICSD_RunID"]:
                        break
                break
            except queue.Empty:
                continue
        res = select(net, HostList=f"{net['near4']},{net['far4']}", NumberOfRepetitions=3, Timeout=2000)
        notes = sub.until("ServerSelectionDiagnostics", timeout=30)
        probes = [d for kind, d in notes if kind == "ServerSelectionDiagnostics.probe"
                  and d["X_DIAGNOSTICSD_RunID"] == res["X_DIAGNOSTICSD_RunID"]]
        assert [(p["Repetition"], p["Host"]) for p in probes] == \
            [(r, h) for r in (1, 2, 3) for h in (net["near4"], net["far4"])]
        assert all(p["Status"] == "Reply" and p["ResponseTime"] > 0 for p in probes), probes
        assert notes[-1][1] == res
    finally:
        sub.close()


BAD = [
    {},
    {"HostList": ""},
    {"HostList": "near.test,"},
    {"HostList": "near.test,,far.test"},
    {"HostList": ",".join(f"h{i}.test" for i in range(11))},
    {"HostList": "near.test", "Protocol": "UDP"},
    {"HostList": "near.test", "Protocol": "udp echo"},
    {"HostList": "near.test", "X_DIAGNOSTICSD_Port": 7},  # a port means nothing to ICMP
    {"HostList": "near.test", "Protocol": "UDP Echo", "X_DIAGNOSTICSD_Port": 0},
    {"HostList": "near.test", "NumberOfRepetitions": 0},
    {"HostList": "near.test", "Timeout": 0},
    {"HostList": "near.test", "Timeout": "1000"},
    {"HostList": "near.test", "ProtocolVersion": "Both"},
    {"HostList": "near.test", "Interface": "nosuchdev0"},
    {"HostList": ["near.test"]},
]


@pytest.mark.parametrize("values", BAD, ids=[str(v) for v in BAD])
def test_bad_input_is_refused(net, values):
    assert call(net["client"], "ServerSelectionDiagnostics", **values)[0] == INVALID
