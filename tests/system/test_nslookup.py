"""kolm_nslookup against name servers in a namespace of its own.

The client's resolv.conf names only a decoy server that answers the test
names differently from the server the request names, so an answer shows
which server was really asked. The servers' query logs show what was asked.
"""
import subprocess
import time

import pytest

from harness import Topology, driver

SERVER = "203.0.113.53"    # named in the requests, never in resolv.conf
DECOY = "203.0.113.54"     # the client's configured server
SILENT = "203.0.113.55"    # drops every query
SERVER_NAME = "server.name.test"   # 16 characters; the decoy knows it as SERVER

# Ten addresses of 38 characters: six fit in 255 characters with their commas.
MANY = [f"2001:db8:1111:2222:3333:4444:5555:{6000 + i}" for i in range(10)]
MULTI = ["203.0.113.8", "203.0.113.9", "2001:db8::8", "2001:db8::9"]

SERVER_RECORDS = {
    "probe.test": ["203.0.113.7"],
    "multi.test": MULTI,
    "many.test": MANY,
}
DECOY_RECORDS = {
    "probe.test": ["203.0.113.99"],
    "decoy.only.test": ["203.0.113.98"],
    SERVER_NAME: [SERVER],
    "v6only.test": ["2001:db8::53"],
}


class Net:
    def __init__(self, client, server, decoy):
        self.client = client
        self.server = server
        self.decoy = decoy


@pytest.fixture(scope="module")
def net():
    with Topology() as topo:
        client = topo.add_host("client")
        servers = topo.add_host("servers")
        topo.add_link(client, servers, "198.51.100.0/30")
        server = servers.dnsmasq(SERVER, records=SERVER_RECORDS)
        decoy = servers.dnsmasq(DECOY, records=DECOY_RECORDS)
        servers.add_address(SILENT)
        servers.nft(f"""table inet silent {{
            chain in {{
                type filter hook input priority 0;
                ip daddr {SILENT} udp dport 53 drop;
                ip daddr {SILENT} tcp dport 53 drop;
            }}
        }}""")
        topo.add_routes()
        # A reverse lookup of the answer would find this name: the entries
        # must still show the address.
        # The hosts file gives an address once per line that names it.
        client.set_hosts({"named.test": "203.0.113.7",
                          "twice.test": ["203.0.113.20", "203.0.113.20", "203.0.113.21"]})
        client.set_resolv([DECOY], options="timeout:1 attempts:1")
        yield Net(client, server, decoy)


class Run:
    """One call of kolm_nslookup: its records, its standard output and the
    queries each server saw during the call."""

    def __init__(self, records, stdout, server_queries, decoy_queries, seconds):
        self.records = records
        self.stdout = stdout
        self.server_queries = server_queries
        self.decoy_queries = decoy_queries
        self.seconds = seconds

    def entries(self):
        count = int(self.records["entry_count"])
        fields = ("status", "answer_type", "host_name_returned", "ip_addresses",
                  "dns_server_ip", "response_time")
        return [{f: self.records[f"entry.{i}.{f}"] for f in fields} for i in range(count)]


def lookup(net, tmp_path, host, server, repetitions, timeout=30, after=None):
    record_file = tmp_path / "records.txt"
    server_before = len(net.server.queries())
    decoy_before = len(net.decoy.queries())
    start = time.monotonic()
    done = net.client.run([driver("nslookup_driver"), host, server, str(repetitions),
                           str(record_file)] + ([after] if after else []), timeout=timeout)
    seconds = time.monotonic() - start
    records = {}
    for line in record_file.read_text().splitlines():
        key, _, value = line.partition("\t")
        records[key] = value
    return Run(records, done.stdout,
               [name for _, name in net.server.queries()[server_before:]],
               [name for _, name in net.decoy.queries()[decoy_before:]], seconds)


RESOLVED = ("Success", "NonAuthoritative")
NOT_RESOLVED = ("Error_HostNameNotResolved", "None")

# name, host, server text, repetitions, state, standard output,
# (status, answer type) of every entry, ip_addresses of every entry, dns_server_ip
CASES = [
    ("dotted server", "probe.test", SERVER, 3, "Complete", "\n" * 3,
     RESOLVED, "203.0.113.7", SERVER),
    ("no repetitions", "probe.test", SERVER, 0, "Error_Other", "",
     None, None, None),
    ("server without IPv4 address", "probe.test", "v6only.test", 2,
     "Error_DNSServerNotResolved", "bad address 'v6only.test'\n" * 2,
     RESOLVED, "203.0.113.99", "v6only.test"),
    ("server text of 16 characters", "probe.test", SERVER_NAME, 2, "Complete", "\n" * 2,
     RESOLVED, "203.0.113.7", ""),
    ("name unknown to the server", "nothing.test", SERVER, 3, "Error_Other", "\n" * 3,
     NOT_RESOLVED, "", SERVER),
]


@pytest.mark.parametrize("name,host,server,repetitions,state,stdout,outcome,ips,server_ip",
                         CASES, ids=[c[0] for c in CASES])
def test_lookup_records(net, tmp_path, name, host, server, repetitions, state, stdout,
                        outcome, ips, server_ip):
    run = lookup(net, tmp_path, host, server, repetitions)
    r = run.records
    assert r["return"] == "0"
    assert r["state"] == state
    assert r["entry_count"] == str(repetitions)
    assert r["entries"] == "caller"
    assert r["untouched"] == "yes"
    assert run.stdout == stdout
    resolved = outcome == RESOLVED
    assert r["success_count"] == str(repetitions if resolved else 0)
    for entry in run.entries():
        assert (entry["status"], entry["answer_type"]) == outcome
        assert entry["host_name_returned"] == host
        assert entry["ip_addresses"] == ips
        assert entry["dns_server_ip"] == server_ip
        assert int(entry["response_time"]) >= 0


def test_requested_server_is_asked_not_the_configured_one(net, tmp_path):
    run = lookup(net, tmp_path, "probe.test", SERVER, 3)
    assert [e["ip_addresses"] for e in run.entries()] == ["203.0.113.7"] * 3
    assert sum(q == "probe.test" for q in run.server_queries) >= 3
    assert not any(q == "probe.test" for q in run.decoy_queries)
    # The name-server step asks the requested server for its own name too.
    assert "53.113.0.203.in-addr.arpa" in run.server_queries
    assert not any(q.endswith(".in-addr.arpa") for q in run.decoy_queries)


def test_the_process_resolver_keeps_its_own_servers_afterwards(net, tmp_path):
    # Once the run is over, the program's own lookups still go to the
    # servers of resolv.conf: only the decoy knows this name.
    run = lookup(net, tmp_path, "probe.test", SERVER, 2, after="decoy.only.test")
    assert [e["ip_addresses"] for e in run.entries()] == ["203.0.113.7"] * 2
    assert run.records["after"] == "203.0.113.98"
    assert not any(q == "decoy.only.test" for q in run.server_queries)


def test_no_repetitions_makes_no_lookup(net, tmp_path):
    run = lookup(net, tmp_path, "probe.test", SERVER, 0)
    assert run.server_queries == []
    assert run.decoy_queries == []


def test_bad_server_falls_back_to_the_configured_resolver(net, tmp_path):
    run = lookup(net, tmp_path, "probe.test", "v6only.test", 2)
    assert sum(q == "probe.test" for q in run.decoy_queries) >= 2
    assert not any(q == "probe.test" for q in run.server_queries)


def test_server_given_by_name_is_asked(net, tmp_path):
    run = lookup(net, tmp_path, "probe.test", SERVER_NAME, 1)
    assert any(q == SERVER_NAME for q in run.decoy_queries)
    assert any(q == "probe.test" for q in run.server_queries)


def test_every_address_of_a_name_is_listed(net, tmp_path):
    run = lookup(net, tmp_path, "multi.test", SERVER, 1)
    (entry,) = run.entries()
    listed = entry["ip_addresses"].split(",")
    assert sorted(listed) == sorted(MULTI)


def test_an_address_given_twice_is_listed_once(net, tmp_path):
    run = lookup(net, tmp_path, "twice.test", SERVER, 1)
    (entry,) = run.entries()
    assert entry["ip_addresses"] == "203.0.113.20,203.0.113.21"


def test_address_list_keeps_whole_addresses_within_its_field(net, tmp_path):
    run = lookup(net, tmp_path, "many.test", SERVER, 1)
    (entry,) = run.entries()
    text = entry["ip_addresses"]
    listed = text.split(",")
    assert len(text) <= 255
    assert len(listed) == 6
    assert len(set(listed)) == 6
    assert set(listed) <= set(MANY)


def test_silent_server_is_bounded_by_the_resolver_time_outs(net, tmp_path):
    # Two lookups per repetition (the server's name, then the host), each given
    # up after one second by resolv.conf; the resolver's default would wait 10 s.
    run = lookup(net, tmp_path, "probe.test", SILENT, 2, timeout=20)
    r = run.records
    assert r["state"] == "Error_Other"
    assert run.stdout == "\n\n"
    for entry in run.entries():
        assert (entry["status"], entry["answer_type"]) == NOT_RESOLVED
        # The time is the host lookup's own: it waited for the time-out.
        assert int(entry["response_time"]) >= 500
    assert not any(q == "probe.test" for q in run.decoy_queries)
