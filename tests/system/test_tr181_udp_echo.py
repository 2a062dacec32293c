"""UDPEchoDiagnostics of "diagnosticsd.tr181" against the daemon's own echo
server (UDPEchoConfig), each daemon on a host of its own, a router between:

    client -(1)- r1 -(2)- echo

What the client measured is checked against what the server counted, and
against what the router let through or dropped (nft numgen on r1)."""
# ctest: TIMEOUT 240
import json
import queue
import re
import time
from datetime import datetime, timezone

import pytest

from harness import Topology
from harness.paths import binary, require
from bus_watch import Subscriber
from udp_diag_support import INVALID, OBJECT, UNKNOWN_TIME, DiagDaemon, answered, call, echo_server, server_counts

PORT = 7
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")


@pytest.fixture(scope="module")
def net():
    with Topology() as topo:
        c, r1, echo = topo.add_host("client"), topo.add_router("r1"), topo.add_host("echo")
        l1 = topo.add_link(c, r1, "198.51.100.0/30", "2001:db8:1::/64")
        l2 = topo.add_link(r1, echo, "198.51.100.4/30", "2001:db8:2::/64")
        topo.add_routes()
        c.set_hosts({"echo.test": [l2.addr4(echo), l2.addr6(echo)]})
        with DiagDaemon(echo) as server, DiagDaemon(c) as client:
            yield {"server": server, "client": client, "r1": r1, "echo": echo,
                   "echo4": l2.addr4(echo), "echo6": l2.addr6(echo),
                   "client4": l1.addr4(c), "client6": l1.addr6(c)}


@pytest.fixture
def clean(net):
    yield net
    net["r1"].run(["nft", "flush", "ruleset"])


def udp_echo(net, **values):
    values.setdefault("Host", net["echo4"])
    values.setdefault("Port", PORT)
    return answered(net["client"], "UDPEchoDiagnostics", **values)


def when(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


def drop_on_r1(net, match):
    """Drops every third UDP datagram through r1 that matches (the second, fifth, ...)."""
    net["r1"].nft(f"""table inet drops {{
    chain forward {{
        type filter hook forward priority 0;
        {match} numgen inc mod 3 == 1 counter drop
    }}
}}
""")


@pytest.mark.parametrize("family", [4, 6])
def test_counters_agree_with_the_servers(clean, family):
    echo_server(clean["server"], PORT)
    before = time.time()
    res = udp_echo(clean, Host="echo.test", ProtocolVersion=f"IPv{family}", NumberOfRepetitions=5, Timeout=2000,
                   DataBlockSize=64, InterTransmissionTime=10, EnableIndividualPacketResults=True)
    after = time.time()
    assert res["Status"] == "Complete", res
    assert (res["SuccessCount"], res["FailureCount"]) == (5, 0)
    assert server_counts(clean["server"]) == (5, 5)
    assert res["IPAddressUsed"] == clean[f"client{family}"]
    assert res["X_DIAGNOSTICSD_HostAddress"] == clean[f"echo{family}"]
    assert res["X_DIAGNOSTICSD_ProtocolVersion"] == f"IPv{family}"

    rows = res["IndividualPacketResult"]
    assert [r["TestGenSN"] for r in rows] == [1, 2, 3, 4, 5]
    # The server counts its Echo Plus answers from 1 after it was enabled.
    assert [r["TestRespSN"] for r in rows] == [1, 2, 3, 4, 5]
    times = []
    for r in rows:
        assert r["PacketSuccess"] is True and r["TestRespReplyFailureCount"] == 0
        assert TIME.match(r["PacketSendTime"]) and TIME.match(r["PacketReceiveTime"])
        sent, received = when(r["PacketSendTime"]), when(r["PacketReceiveTime"])
        assert before - 1 <= sent <= received <= after + 1
        assert abs((received - sent) * 1e6 - r["X_DIAGNOSTICSD_ResponseTime"]) <= 1
        # Both stamps are of the server's clock in µs: it answered after it
        # received, within the round trip.
        assert 0 <= (r["TestRespReplyTimeStamp"] - r["TestRespRcvTimeStamp"]) % 2 ** 32 \
            <= r["X_DIAGNOSTICSD_ResponseTime"]
        times.append(r["X_DIAGNOSTICSD_ResponseTime"])
    assert res["MinimumResponseTime"] == min(times) > 0
    assert res["MaximumResponseTime"] == max(times)
    assert abs(res["AverageResponseTime"] - sum(times) / 5) <= 1


def test_a_request_dropped_on_the_router_is_a_failed_row(clean):
    echo_server(clean["server"], PORT)
    drop_on_r1(clean, f"ip daddr {clean['echo4']} udp dport {PORT}")
    res = udp_echo(clean, NumberOfRepetitions=6, Timeout=300, InterTransmissionTime=10,
                   EnableIndividualPacketResults=True)
    assert res["Status"] == "Complete", res
    assert (res["SuccessCount"], res["FailureCount"]) == (4, 2)
    rows = res["IndividualPacketResult"]
    failed = [r["TestGenSN"] for r in rows if not r["PacketSuccess"]]
    assert len(failed) == 2 and failed[1] - failed[0] == 3, rows
    for r in rows:
        if not r["PacketSuccess"]:
            assert r["PacketReceiveTime"] == UNKNOWN_TIME
            assert (r["TestRespSN"], r["TestRespRcvTimeStamp"], r["TestRespReplyTimeStamp"],
                    r["TestRespReplyFailureCount"]) == (0, 0, 0, 0)
    # The server never saw them: its answers count on without a gap.
    assert [r["TestRespSN"] for r in rows if r["PacketSuccess"]] == [1, 2, 3, 4]
    assert server_counts(clean["server"]) == (4, 4)


def test_an_answer_dropped_on_the_router_is_a_jump_in_the_servers_count(clean):
    echo_server(clean["server"], PORT)
    drop_on_r1(clean, f"ip saddr {clean['echo4']} udp sport {PORT}")
    res = udp_echo(clean, NumberOfRepetitions=6, Timeout=300, InterTransmissionTime=10,
                   EnableIndividualPacketResults=True)
    assert (res["SuccessCount"], res["FailureCount"]) == (4, 2), res
    rows = res["IndividualPacketResult"]
    ok = [r for r in rows if r["PacketSuccess"]]
    # The server answered every request in turn: its count is the request's
    # number, and the lost answers are the numbers missing.
    assert [r["TestRespSN"] for r in ok] == [r["TestGenSN"] for r in ok]
    assert len({r["TestRespSN"] for r in ok} ^ set(range(1, 7))) == 2
    # Lost on the way, not refused by the server.
    assert all(r["TestRespReplyFailureCount"] == 0 for r in ok)
    assert server_counts(clean["server"]) == (6, 6)


def test_the_reply_failure_count_is_the_servers_own(clean):
    """Past its burst the server's rate bound leaves requests unanswered, and
    r1 drops a third of the answers too. Between two answered rows every
    request was answered by the server (its count moves) or refused by it
    (its failure count moves), whatever r1 did to the answers."""
    server = clean["server"]
    echo_server(server, PORT)
    drop_on_r1(clean, f"ip saddr {clean['echo4']} udp sport {PORT}")
    # A 5 ms wait keeps the requests coming faster than the bound's 100 a
    # second, the lost answers' waits included: an answer late under load
    # is one the server sent, and counts like a lost one.
    res = udp_echo(clean, NumberOfRepetitions=250, Timeout=5, InterTransmissionTime=1,
                   EnableIndividualPacketResults=True, timeout=120)
    rows = res["IndividualPacketResult"]
    ok = [r for r in rows if r["PacketSuccess"]]
    assert len(rows) == 250 and len(ok) == res["SuccessCount"] > 2, res
    last = {"TestGenSN": 0, "TestRespSN": 0, "TestRespReplyFailureCount": 0}
    for r in ok:
        moved = (r["TestRespSN"] - last["TestRespSN"]) + \
            (r["TestRespReplyFailureCount"] - last["TestRespReplyFailureCount"])
        assert moved == r["TestGenSN"] - last["TestGenSN"], (last, r)
        last = r
    received, responded = server_counts(server)
    assert received == 250
    assert 0 < last["TestRespReplyFailureCount"] <= received - responded
    assert last["TestRespSN"] <= responded


def test_a_closed_port_fails_every_repetition_at_once(clean):
    echo_server(clean["server"], PORT)
    start = time.monotonic()
    res = udp_echo(clean, Port=PORT + 1, NumberOfRepetitions=3, Timeout=10000, InterTransmissionTime=10,
                   EnableIndividualPacketResults=True)
    took = time.monotonic() - start
    assert res["Status"] == "Complete", res
    assert (res["SuccessCount"], res["FailureCount"]) == (0, 3)
    assert res["AverageResponseTime"] == res["MinimumResponseTime"] == res["MaximumResponseTime"] == 0
    assert [r["PacketSuccess"] for r in res["IndividualPacketResult"]] == [False] * 3
    # Port unreachable ends each repetition: no waiting out its 10 s.
    assert took < 10, took
    assert server_counts(clean["server"]) == (0, 0)


@pytest.mark.parametrize("echo_plus, size, numbered", [
    (False, 24, False),  # an RFC 862 server: the header comes back as sent
    (True, 19, False),   # too short for the header: plain echo both ways
    (True, 20, True),    # the header alone
])
def test_plain_echo_leaves_the_servers_fields_empty(clean, echo_plus, size, numbered):
    echo_server(clean["server"], PORT, echo_plus=echo_plus)
    res = udp_echo(clean, NumberOfRepetitions=3, Timeout=2000, DataBlockSize=size, InterTransmissionTime=10,
                   EnableIndividualPacketResults=True)
    assert (res["SuccessCount"], res["FailureCount"]) == (3, 0), res
    rows = res["IndividualPacketResult"]
    assert [r["TestGenSN"] for r in rows] == [1, 2, 3]
    assert [r["TestRespSN"] for r in rows] == ([1, 2, 3] if numbered else [0, 0, 0])
    if not numbered:
        assert all(r["TestRespRcvTimeStamp"] == r["TestRespReplyTimeStamp"] == 0 for r in rows)


def test_dscp_and_the_interval(clean):
    echo_server(clean["server"], PORT)
    clean["r1"].nft(f"""table inet dscp {{
    chain forward {{
        type filter hook forward priority 0;
        ip daddr {clean['echo4']} udp dport {PORT} ip dscp ef counter
    }}
}}
""")
    res = udp_echo(clean, NumberOfRepetitions=3, DSCP=46, InterTransmissionTime=300, Timeout=2000,
                   EnableIndividualPacketResults=True)
    assert res["SuccessCount"] == 3, res
    out = clean["r1"].run(["nft", "list", "table", "inet", "dscp"]).stdout
    assert re.search(r"counter packets 3 ", out), out
    sent = [when(r["PacketSendTime"]) for r in res["IndividualPacketResult"]]
    # Never sooner than the interval (the stamps are to the µs).
    assert all(b - a >= 0.3 - 2e-6 for a, b in zip(sent, sent[1:])), sent


def test_rows_stop_at_the_advertised_maximum(clean):
    echo_server(clean["server"], PORT)
    most = answered(clean["client"], "Capabilities")["UDPEchoDiagnosticsMaxResults"]
    assert most >= 1
    res = udp_echo(clean, NumberOfRepetitions=most + 4, Timeout=20, InterTransmissionTime=1,
                   EnableIndividualPacketResults=True, timeout=120)
    rows = res["IndividualPacketResult"]
    assert len(rows) == most and rows[-1]["TestGenSN"] == most
    assert res["SuccessCount"] + res["FailureCount"] == most + 4
    # Without asking, no rows.
    assert udp_echo(clean, NumberOfRepetitions=1)["IndividualPacketResult"] == []


def subscribed(sb):
    """A subscriber of the agents' object that the daemon has heard of."""
    sub = Subscriber(sb, OBJECT)
    for _ in range(100):
        rc, res = call(sb, "IPPing", Host="127.0.0.1", NumberOfRepetitions=1)
        assert rc == 0
        try:
            while True:
                kind, data = sub.notes.get(timeout=0.5)
                if kind == "IPPing" and data["X_DIAGNOSTICSD_RunID"] == res["X_DIAGNOSTICSD_RunID"]:
                    return sub
        except queue.Empty:
            continue
    sub.close()
    raise AssertionError("the subscriber never heard the daemon")


def test_progress_per_packet_then_cancel(clean):
    sb = clean["client"]
    echo_server(clean["server"], PORT)
    sub = subscribed(sb)
    try:
        caller = sb.popen([require(binary("ubus")), "-t", "120", "call", OBJECT, "UDPEchoDiagnostics",
                           json.dumps({"Host": clean["echo4"], "Port": PORT, "NumberOfRepetitions": 100,
                                       "InterTransmissionTime": 100, "EnableIndividualPacketResults": True})])
        packets = []
        while len(packets) < 2:
            kind, data = sub.notes.get(timeout=30)
            if kind == "UDPEchoDiagnostics.packet":
                packets.append(data)
        run_id = packets[0]["X_DIAGNOSTICSD_RunID"]
        assert [p["Repetition"] for p in packets] == [1, 2]
        assert packets[0]["X_DIAGNOSTICSD_Host"] == clean["echo4"]
        assert packets[0]["PacketSuccess"] is True and packets[0]["TestGenSN"] == 1
        assert call(sb, "Cancel", RunID=run_id)[0] == 0
        out, _ = caller.communicate(timeout=30)
        res = json.loads(out)
        assert res["Status"] == "Canceled" and res["X_DIAGNOSTICSD_RunID"] == run_id, res
        assert 2 <= res["SuccessCount"] < 100
        assert len(res["IndividualPacketResult"]) == res["SuccessCount"] + res["FailureCount"]
        # The same set as the notification, and again when asked for.
        notes = sub.until("UDPEchoDiagnostics", timeout=30)
        assert notes[-1][1] == res
        assert answered(sb, "X_DIAGNOSTICSD_Result", RunID=run_id) == res
    finally:
        sub.close()


def test_a_host_that_does_not_resolve(clean):
    res = udp_echo(clean, Host="nowhere.test")
    assert res["Status"] == "Error_CannotResolveHostName", res
    assert (res["SuccessCount"], res["FailureCount"], res["IPAddressUsed"]) == (0, 0, "")


BAD = [
    {},
    {"Port": 7},                                        # Host is mandatory
    {"Host": "echo.test"},                              # and so is Port
    {"Host": "echo.test", "Port": 0},
    {"Host": "echo.test", "Port": 65536},
    {"Host": "echo.test", "Port": "7"},
    {"Host": "echo.test", "Port": 7, "NumberOfRepetitions": 0},
    {"Host": "echo.test", "Port": 7, "Timeout": 0},
    {"Host": "echo.test", "Port": 7, "DataBlockSize": 0},
    {"Host": "echo.test", "Port": 7, "DataBlockSize": 65508},
    {"Host": "echo.test", "Port": 7, "DSCP": 64},
    {"Host": "echo.test", "Port": 7, "InterTransmissionTime": 0},
    {"Host": "echo.test", "Port": 7, "InterTransmissionTime": 65536},
    {"Host": "echo.test", "Port": 7, "ProtocolVersion": "IPv5"},
    {"Host": "echo.test", "Port": 7, "EnableIndividualPacketResults": 1},
    {"Host": "echo.test", "Port": 7, "Interface": "nosuchdev0"},
    {"Host": "-echo.test", "Port": 7},
]


@pytest.mark.parametrize("values", BAD, ids=[json.dumps(v) for v in BAD])
def test_bad_input_is_refused(net, values):
    assert call(net["client"], "UDPEchoDiagnostics", **values)[0] == INVALID
