"""NSLookupDiagnostics on "diagnosticsd.tr181" against name servers in a
namespace of their own: every row says what its server answered (the AA
bit, the CNAME target, at most ten addresses), a silent server times out,
a closed port is a server not available, the hosts file is never read, an
empty DNSServer is resolv.conf's first server, and a waiting lookup holds
no other caller.

The client's resolv.conf lists SYSTEM first and DECOY second; both know
sys.test, with different addresses, so an answer tells which one was asked.
"""
# ctest: SANITIZED
# ctest: TIMEOUT 180
import json
import queue
import re
import subprocess
import threading
import time

import pytest

from harness import Dnsmasq, Topology
from harness.paths import binary, require
from bus_watch import Listener
from daemon_support import daemon_on, wait_until

OBJECT = "diagnosticsd.tr181"
METHOD = "NSLookupDiagnostics"

AUTH = "203.0.113.53"      # authoritative for zone.test
FWD = "203.0.113.54"       # forwards zone.test to AUTH, caching what it hears
SILENT = "203.0.113.55"    # drops every query
CLOSED = "203.0.113.56"    # nothing listens: ICMP port unreachable
SYSTEM = "203.0.113.57"    # the client's first resolv.conf server
DECOY = "203.0.113.58"     # its second: never asked
AUTH6 = "2001:db8:53::53"  # authoritative for zone.test too, over IPv6

WWW = "203.0.113.9,2001:db8::9"
# Twelve addresses of one name: a row lists ten of them.
MANY = [f"203.0.113.{100 + i}" for i in range(12)]


def auth_zone(address):
    return [f"--auth-server=ns.zone.test,{address}", "--auth-zone=zone.test",
            "--host-record=www.zone.test,203.0.113.9,2001:db8::9",
            "--host-record=fwd.zone.test,203.0.113.10",
            "--cname=alias.zone.test,www.zone.test"]


SILENCE = f"""table inet silent_dns {{
  chain input {{
    type filter hook input priority 0;
    ip daddr {SILENT} udp dport 53 counter drop
    ip daddr {SILENT} tcp dport 53 drop
  }}
}}
"""


class Net:
    pass


@pytest.fixture(scope="module")
def net():
    with Topology() as topo:
        n = Net()
        n.client = topo.add_host("client")
        n.dns = topo.add_host("dns")
        n.other = topo.add_host("other")
        topo.add_link(n.client, n.dns, "198.51.100.0/30", v6="2001:db8:1::/64")
        topo.add_link(n.client, n.other, "198.51.100.4/30")
        n.auth = n.dns.dnsmasq(AUTH, extra=auth_zone(AUTH))
        n.auth6 = n.dns.dnsmasq(AUTH6, extra=auth_zone(AUTH6))
        n.fwd = n.dns.dnsmasq(FWD, extra=[f"--server=/zone.test/{AUTH}"])
        n.system = n.dns.dnsmasq(SYSTEM, records={"sys.test": "203.0.113.71", "dns-auth.test": AUTH,
                                                  "many.test": MANY})
        n.decoy = n.dns.dnsmasq(DECOY, records={"sys.test": "203.0.113.72"})
        n.dns.add_address(SILENT)
        n.dns.add_address(CLOSED)
        n.dns.nft(SILENCE)
        topo.add_routes()
        # other holds AUTH's address too, unknown to the routes: only a query
        # bound to the client's link to it reaches this server.
        n.other.run(["ip", "addr", "add", f"{AUTH}/32", "dev", "lo"])
        n.other_auth = Dnsmasq(n.other, AUTH, records={"www.zone.test": "203.0.113.99"})
        n.client.set_resolv([SYSTEM, DECOY], options="timeout:1 attempts:1", search="zone.test")
        n.client.set_hosts({"hostsonly.test": "203.0.113.80"})
        n.client_if = topo.links[0].ifname(n.client)
        n.other_if = topo.links[1].ifname(n.client)
        with daemon_on(n.client) as sb:
            n.sb = sb
            yield n


def call(sb, wait=60, **values):
    return sb.ubus("-t", str(wait), "call", OBJECT, METHOD, json.dumps(values), timeout=wait + 10)


def lookup(net, **values):
    r = call(net.sb, **values)
    assert r.returncode == 0, r
    return json.loads(r.stdout)


def row(net, **values):
    """The one row of a one-repetition lookup."""
    data = lookup(net, **values)
    assert data["Status"] == "Complete", data
    assert len(data["Result"]) == 1, data
    return data["Result"][0]


def silent_queries(net):
    out = net.dns.run(["nft", "list", "table", "inet", "silent_dns"]).stdout
    return int(re.search(r"counter packets (\d+)", out).group(1))


def run_id_after(net):
    """The id the next run gets: runs are numbered one after the other."""
    return lookup(net, HostName="www.zone.test", DNSServer=AUTH)["X_DIAGNOSTICSD_RunID"] + 1


NO_ANSWER = {"AnswerType": "None", "HostNameReturned": "", "IPAddresses": "", "ResponseTime": 0}

# (id, arguments, the row's fields expected)
ROWS = [
    ("authoritative", dict(HostName="www.zone.test", DNSServer=AUTH),
     {"Status": "Success", "AnswerType": "Authoritative", "HostNameReturned": "www.zone.test",
      "IPAddresses": WWW, "DNSServerIP": AUTH}),
    ("cname_target", dict(HostName="alias.zone.test", DNSServer=AUTH),
     {"Status": "Success", "HostNameReturned": "www.zone.test", "IPAddresses": WWW}),
    ("bare_name_takes_the_domain", dict(HostName="www", DNSServer=AUTH),
     {"Status": "Success", "HostNameReturned": "www.zone.test", "IPAddresses": WWW}),
    ("nxdomain", dict(HostName="nope.zone.test", DNSServer=AUTH),
     {"Status": "Error_HostNameNotResolved", "AnswerType": "None", "HostNameReturned": "nope.zone.test",
      "IPAddresses": ""}),
    # No zone of its and nobody to forward to: REFUSED.
    ("refused", dict(HostName="outside.invalid", DNSServer=AUTH),
     {"Status": "Error_Other", "AnswerType": "None", "IPAddresses": ""}),
    ("ipv6_server", dict(HostName="www.zone.test", DNSServer=AUTH6),
     {"Status": "Success", "AnswerType": "Authoritative", "IPAddresses": WWW, "DNSServerIP": AUTH6}),
    ("server_by_name", dict(HostName="www.zone.test", DNSServer="dns-auth.test"),
     {"Status": "Success", "AnswerType": "Authoritative", "DNSServerIP": AUTH}),
    ("silent_server", dict(HostName="www.zone.test", DNSServer=SILENT, Timeout=300),
     {"Status": "Error_Timeout", **NO_ANSWER, "DNSServerIP": SILENT}),
    ("closed_port", dict(HostName="www.zone.test", DNSServer=CLOSED),
     {"Status": "Error_DNSServerNotAvailable", **NO_ANSWER, "DNSServerIP": CLOSED}),
    ("bound_to_the_servers_link", dict(HostName="www.zone.test", DNSServer=AUTH, Interface="CLIENT_IF"),
     {"Status": "Success", "IPAddresses": WWW}),
    # The routes lead to AUTH through the dns host; bound to the other link,
    # the query reaches the other host's server of the same address.
    ("bound_to_another_link", dict(HostName="www.zone.test", DNSServer=AUTH, Interface="OTHER_IF"),
     {"Status": "Success", "IPAddresses": "203.0.113.99", "DNSServerIP": AUTH}),
]


@pytest.mark.parametrize("values,expected", [c[1:] for c in ROWS], ids=[c[0] for c in ROWS])
def test_each_row_says_what_the_server_answered(net, values, expected):
    names = {"CLIENT_IF": net.client_if, "OTHER_IF": net.other_if}
    values = {k: names.get(v, v) for k, v in values.items()}
    got = row(net, **values)
    assert {k: got[k] for k in expected} == expected, got
    if got["Status"] == "Success":
        assert got["ResponseTime"] >= 1, got


def test_a_forwarders_cached_answer_is_not_authoritative(net):
    # dnsmasq passes the zone's AA bit on with what it forwards, and answers
    # from its cache without it.
    data = lookup(net, HostName="fwd.zone.test", DNSServer=FWD, NumberOfRepetitions=2)
    types = [(r["Status"], r["AnswerType"], r["IPAddresses"]) for r in data["Result"]]
    assert types == [("Success", "Authoritative", "203.0.113.10"),
                     ("Success", "NonAuthoritative", "203.0.113.10")], data


def test_twelve_addresses_are_listed_as_ten(net):
    got = row(net, HostName="many.test", DNSServer=SYSTEM)
    listed = got["IPAddresses"].split(",")
    assert got["Status"] == "Success" and len(listed) == 10, got
    assert set(listed) <= set(MANY) and len(set(listed)) == 10, got


def test_a_name_only_in_the_hosts_file_is_asked_of_the_server(net):
    before = len(net.system.queries())
    got = row(net, HostName="hostsonly.test", DNSServer=SYSTEM)
    assert (got["Status"], got["AnswerType"], got["IPAddresses"]) == ("Error_HostNameNotResolved", "None", ""), got
    asked = net.system.queries()[before:]
    assert ("A", "hostsonly.test") in asked and ("AAAA", "hostsonly.test") in asked, asked


def test_an_empty_dns_server_is_the_first_of_resolv_conf(net):
    before = len(net.decoy.queries())
    for values in (dict(HostName="sys.test"), dict(HostName="sys.test", DNSServer="")):
        got = row(net, **values)
        assert (got["Status"], got["IPAddresses"], got["DNSServerIP"]) == ("Success", "203.0.113.71", SYSTEM), got
    assert net.decoy.queries()[before:] == []


def test_a_dns_server_name_that_does_not_resolve_runs_nothing(net):
    data = lookup(net, HostName="www.zone.test", DNSServer="nowhere.test")
    assert (data["Status"], data["SuccessCount"], data["Result"]) == ("Error_DNSServerNotResolved", 0, []), data


def test_the_timeout_is_the_wait_for_each_lookup(net):
    start = time.monotonic()
    data = lookup(net, HostName="www.zone.test", DNSServer=SILENT, Timeout=400, NumberOfRepetitions=2)
    took = time.monotonic() - start
    assert [r["Status"] for r in data["Result"]] == ["Error_Timeout"] * 2, data
    # Every repetition that ran makes the run Complete: the rows carry the failures.
    assert (data["Status"], data["SuccessCount"]) == ("Complete", 0), data
    assert took >= 0.8, took
    print(f"two silent repetitions of 400 ms took {took * 1000:.0f} ms")


class Subscriber:
    """`ubus subscribe diagnosticsd.tr181`; (type, data) pairs queue up."""

    def __init__(self, sb):
        self.notes = queue.Queue()
        self.proc = sb.popen([require(binary("ubus")), "subscribe", OBJECT], stdin=subprocess.DEVNULL)
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.notes.put(next(iter(json.loads(line).items())))

    def close(self):
        self.proc.kill()
        self.proc.wait()


def heard(net, sub):
    """Until the broker has told the daemon of the subscriber, runs go out by
    event alone: quick lookups until one is heard, then one more whose
    notification ends what was queued."""
    for _ in range(300):
        lookup(net, HostName="www.zone.test", DNSServer=AUTH)
        try:
            sub.notes.get(timeout=0.2)
            break
        except queue.Empty:
            continue
    else:
        raise AssertionError("the subscriber never heard the daemon")
    last = lookup(net, HostName="www.zone.test", DNSServer=AUTH)["X_DIAGNOSTICSD_RunID"]
    while True:
        kind, data = sub.notes.get(timeout=30)
        if kind == METHOD and data["X_DIAGNOSTICSD_RunID"] == last:
            return


def test_five_repetitions_five_rows_each_announced_then_the_set(net):
    sub = Subscriber(net.sb)
    try:
        heard(net, sub)
        with Listener(net.sb, "diagnosticsd.tr181.NSLookupDiagnostics") as listener:
            data = lookup(net, HostName="alias.zone.test", DNSServer=AUTH, NumberOfRepetitions=5)
            event = listener.next(30)["data"]
        run_id = data["X_DIAGNOSTICSD_RunID"]
        assert (data["Status"], data["SuccessCount"], len(data["Result"])) == ("Complete", 5, 5), data
        assert all(r["HostNameReturned"] == "www.zone.test" for r in data["Result"]), data
        notes = []
        while not notes or notes[-1][0] != METHOD:
            notes.append(sub.notes.get(timeout=30))
        rows = [d for k, d in notes if k == f"{METHOD}.result"]
        assert [(r["X_DIAGNOSTICSD_RunID"], r["Repetition"]) for r in rows] == [(run_id, i) for i in range(1, 6)]
        for announced, listed in zip(rows, data["Result"]):
            assert {k: v for k, v in announced.items() if k in listed} == listed
        assert notes[-1][1] == data and event == data
        # Kept for a caller that missed it.
        again = net.sb.ubus("call", OBJECT, "X_DIAGNOSTICSD_Result", json.dumps({"RunID": run_id}))
        assert again.returncode == 0 and json.loads(again.stdout) == data, again
    finally:
        sub.close()


def test_a_waiting_lookup_holds_no_other_caller_and_cancel_ends_it(net):
    run_id = run_id_after(net)
    before = silent_queries(net)
    slow = net.sb.popen([require(binary("ubus")), "-t", "60", "call", OBJECT, METHOD,
                         json.dumps({"HostName": "www.zone.test", "DNSServer": SILENT, "Timeout": 20000,
                                     "NumberOfRepetitions": 3})])
    # Both queries of the first repetition have reached the silent server.
    assert wait_until(lambda: silent_queries(net) >= before + 2, timeout=20)
    start = time.monotonic()
    r = net.sb.ubus("call", "diagnosticsd", "ping", json.dumps({"host": "127.0.0.1", "count": 1}), timeout=30)
    served = time.monotonic() - start
    assert r.returncode == 0, r
    assert slow.poll() is None, f"the lookup ended first ({served:.3f} s)"
    print(f"a ping was answered in {served * 1000:.1f} ms while the lookup waited")
    c = net.sb.ubus("call", OBJECT, "Cancel", json.dumps({"RunID": run_id}))
    assert c.returncode == 0, c
    out, _ = slow.communicate(timeout=30)
    assert slow.returncode == 0
    data = json.loads(out)
    assert (data["Status"], data["X_DIAGNOSTICSD_RunID"], data["Result"]) == ("Canceled", run_id, []), data
    # Its id is gone with it.
    assert net.sb.ubus("call", OBJECT, "Cancel", json.dumps({"RunID": run_id})).returncode != 0


BAD = [
    ("no_host_name", {"HostName": None}),
    ("empty_host_name", {"HostName": ""}),
    ("mistyped_host_name", {"HostName": 7}),
    ("empty_label", {"HostName": "a..zone.test"}),
    ("long_label", {"HostName": "a" * 64 + ".test"}),
    ("timeout_zero", {"Timeout": 0}),
    ("timeout_beyond_a_minute", {"Timeout": 60001}),
    ("timeout_as_text", {"Timeout": "300"}),
    ("repetitions_zero", {"NumberOfRepetitions": 0}),
    ("repetitions_beyond_100", {"NumberOfRepetitions": 101}),
    ("run_beyond_20_minutes", {"NumberOfRepetitions": 100, "Timeout": 12001}),
    ("no_such_interface", {"Interface": "nosuch0"}),
    ("mistyped_dns_server", {"DNSServer": 5}),
    ("dns_server_with_blank", {"DNSServer": "203.0.113.53 x"}),
]


@pytest.mark.parametrize("values", [c[1] for c in BAD], ids=[c[0] for c in BAD])
def test_bad_inputs_get_2_and_ask_nothing(net, values):
    # Each case changes a valid call; None leaves the argument out.
    values = {k: v for k, v in {"HostName": "www.zone.test", "DNSServer": AUTH, **values}.items() if v is not None}
    before = len(net.auth.queries())
    r = call(net.sb, **values)
    assert r.returncode != 0 and "(Invalid argument)" in r.stderr, r
    assert net.auth.queries()[before:] == []
