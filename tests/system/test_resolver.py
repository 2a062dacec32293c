"""The resolver's lookup policy in a namespace of its own: the hosts file
first, then the name server of resolv.conf, "IPv4, else IPv6" and the rules
that force one family. (c-ares 1.18 reads only /etc/hosts: the namespace's
own hosts file is the only way to give it one.)"""
import pytest

from harness import Topology, driver

DNS = "203.0.113.53"

HOSTS = {
    "hosts4.test": "203.0.113.40",
    "hosts6.test": "2001:db8::46",
    "hostsboth.test": ["2001:db8::47", "203.0.113.47"],
    "shadow.test": "203.0.113.48",   # the server knows it otherwise
}
RECORDS = {
    "dns4.test": ["203.0.113.41"],
    "dns6.test": ["2001:db8::41"],
    "dnsboth.test": ["203.0.113.42", "2001:db8::42"],
    "shadow.test": ["203.0.113.49"],
}


class Net:
    def __init__(self, client, server):
        self.client = client
        self.server = server


@pytest.fixture(scope="module")
def net():
    with Topology() as topo:
        client = topo.add_host("client")
        servers = topo.add_host("servers")
        link = topo.add_link(client, servers, "198.51.100.0/30")
        server = servers.dnsmasq(DNS, records=RECORDS)
        topo.add_routes()
        client.set_hosts(HOSTS)
        client.set_resolv([DNS], options="timeout:1 attempts:2")
        net = Net(client, server)
        net.ifname = link.ifname(client)
        yield net


def look_up(net, rule, *hosts):
    done = net.client.run([driver("lookup_driver"), rule, *hosts], timeout=30)
    out = {}
    for line in done.stdout.splitlines():
        host, status, address, scope = line.split()
        out[host] = (status, address, scope)
    return out


# host, then (status, address) for the rules any, ipv4, ipv6
CASES = [
    ("hosts4.test", ("found", "203.0.113.40"), ("found", "203.0.113.40"), ("not_found", "-")),
    ("hosts6.test", ("found", "2001:db8::46"), ("not_found", "-"), ("found", "2001:db8::46")),
    ("hostsboth.test", ("found", "203.0.113.47"), ("found", "203.0.113.47"), ("found", "2001:db8::47")),
    ("dns4.test", ("found", "203.0.113.41"), ("found", "203.0.113.41"), ("not_found", "-")),
    ("dns6.test", ("found", "2001:db8::41"), ("not_found", "-"), ("found", "2001:db8::41")),
    ("dnsboth.test", ("found", "203.0.113.42"), ("found", "203.0.113.42"), ("found", "2001:db8::42")),
    ("unknown.test", ("not_found", "-"), ("not_found", "-"), ("not_found", "-")),
    ("198.51.100.9", ("found", "198.51.100.9"), ("found", "198.51.100.9"), ("not_found", "-")),
    ("2001:db8::9", ("found", "2001:db8::9"), ("not_found", "-"), ("found", "2001:db8::9")),
]


@pytest.mark.parametrize("rule_index,rule", enumerate(["any", "ipv4", "ipv6"]))
def test_policy_over_hosts_file_and_server(net, rule_index, rule):
    hosts = [c[0] for c in CASES]
    found = look_up(net, rule, *hosts)
    for host, *expected in CASES:
        status, address, _ = found[host]
        assert (status, address) == expected[rule_index], f"{host} with {rule}"


def test_hosts_file_comes_before_the_server(net):
    before = len(net.server.queries())
    found = look_up(net, "any", "shadow.test", "hosts4.test")
    assert found["shadow.test"][:2] == ("found", "203.0.113.48")
    assert found["hosts4.test"][:2] == ("found", "203.0.113.40")
    asked = [name for _, name in net.server.queries()[before:]]
    assert "shadow.test" not in asked and "hosts4.test" not in asked


def test_literals_are_never_sent_to_the_server(net):
    before = len(net.server.queries())
    found = look_up(net, "any", "198.51.100.9", "2001:db8::9", f"fe80::1%{net.ifname}")
    assert all(status == "found" for status, _, _ in found.values())
    assert net.server.queries()[before:] == []


def test_zone_of_a_link_local_literal_names_the_interface(net):
    index = net.client.run(["cat", f"/sys/class/net/{net.ifname}/ifindex"]).stdout.strip()
    found = look_up(net, "ipv6", f"fe80::1%{net.ifname}", "fe80::1%no-such-if")
    assert found[f"fe80::1%{net.ifname}"] == ("found", "fe80::1", index)
    assert found["fe80::1%no-such-if"][0] == "not_found"
