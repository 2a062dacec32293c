"""The harness itself: topologies route, misbehaving hosts misbehave as
configured, sandboxes isolate, and teardown leaves nothing behind."""
import os
import re
import subprocess

import pytest

from harness import Sandbox, Topology, netns, shapes


def netns_names():
    """This run's namespaces (other runs may come and go meanwhile)."""
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, check=True)
    mine = f"{netns.PREFIX}-{netns.RUN_ID}-"
    return {line.split()[0] for line in r.stdout.splitlines() if line.startswith(mine)}


def alive(pid):
    """True for a running process; a zombie waiting for its reaper has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def chain(topo):
    """client — r1 — r2 — dest, IPv4 and IPv6."""
    ch = shapes.chain(topo, near="client", far="dest", v6=True)
    return ch.near, ch.r1, ch.r2, ch.far


def hops(output):
    return [line for line in output.splitlines()[1:] if re.match(r"\s*\d+\s", line)]


@pytest.fixture
def topo():
    with Topology() as t:
        yield t


def test_link_addresses_and_names(topo):
    a = topo.add_host("a")
    b = topo.add_host("b")
    l = topo.add_link(a, b, "198.51.100.0/30", v6="2001:db8:1::/64")
    assert (l.addr4(a), l.addr4(b)) == ("198.51.100.1", "198.51.100.2")
    assert (l.addr6(a), l.addr6(b)) == ("2001:db8:1::1", "2001:db8:1::2")
    assert a.addr4 == "198.51.100.1" and b.addrs4 == ["198.51.100.2"]
    assert l.ifname(a) in a.run(["ip", "-o", "link"]).stdout
    assert len(l.ifname(a)) <= 15


@pytest.mark.parametrize("family", [4, 6])
def test_traceroute_sees_three_hops(topo, family):
    client, r1, r2, dest = chain(topo)
    target = dest.addr4 if family == 4 else dest.addr6
    r = client.run(["traceroute", f"-{family}", "-n", "-q", "1", "-w", "2", target], timeout=60)
    lines = hops(r.stdout)
    assert len(lines) == 3, r.stdout
    want = ([r1.links[0].addr4(r1), r2.links[0].addr4(r2), dest.addr4] if family == 4 else
            [r1.links[0].addr6(r1), r2.links[0].addr6(r2), dest.addr6])
    assert [l.split()[1] for l in lines] == want, r.stdout


def test_silent_hop_shows_as_star(topo):
    client, r1, r2, dest = chain(topo)
    r2.silence_time_exceeded()
    r = client.run(["traceroute", "-n", "-q", "1", "-w", "1", dest.addr4], timeout=60)
    assert [l.split()[1] for l in hops(r.stdout)] == [r1.links[0].addr4(r1), "*", dest.addr4], r.stdout


def ping(host, target, family):
    return host.run(["ping", f"-{family}", "-n", "-c", "1", "-W", "1", target], check=False)


@pytest.mark.parametrize("family", [4, 6])
def test_plain_host_answers(topo, family):
    client, _, _, dest = chain(topo)
    r = ping(client, dest.addr4 if family == 4 else dest.addr6, family)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("family", [4, 6])
def test_silent_host_gives_nothing(topo, family):
    client, _, _, dest = chain(topo)
    if family == 4:
        dest.silence_echo()
    else:
        dest.silence_echo6()
    r = ping(client, dest.addr4 if family == 4 else dest.addr6, family)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "0 received" in r.stdout and "nreachable" not in r.stdout, r.stdout


@pytest.mark.parametrize("family,text", [(4, "Destination Host Unreachable"),
                                         (6, "Destination unreachable: Address unreachable")])
def test_rejecting_host_reports_unreachable(topo, family, text):
    client, _, _, dest = chain(topo)
    if family == 4:
        dest.reject_echo()
    else:
        dest.reject_echo6()
    r = ping(client, dest.addr4 if family == 4 else dest.addr6, family)
    assert r.returncode != 0
    assert text in r.stdout, r.stdout
    assert f"From {dest.addr4 if family == 4 else dest.addr6}" in r.stdout, r.stdout


def test_namespace_resolver_is_private(topo):
    a = topo.add_host("a")
    assert "nameserver 127.0.0.1" in a.run(["cat", "/etc/resolv.conf"]).stdout
    hosts = a.run(["cat", "/etc/hosts"]).stdout
    assert hosts.split("\n")[:2] == ["127.0.0.1 localhost", "::1 localhost"]
    a.set_hosts({"r1.test": "198.51.100.2"})
    assert "198.51.100.2 r1.test" in a.run(["cat", "/etc/hosts"]).stdout
    assert a.run(["getent", "hosts", "r1.test"]).stdout.split()[0] == "198.51.100.2"


def test_dnsmasq_answers_test_names(topo):
    client, _, _, dest = chain(topo)
    dns = dest.dnsmasq("203.0.113.53", records={"probe.test": ["203.0.113.7", "2001:db8::7"]})
    client.set_resolv(["203.0.113.53"], options="timeout:1 attempts:1")
    r = client.run(["getent", "ahosts", "probe.test"])
    assert {"203.0.113.7", "2001:db8::7"} <= {l.split()[0] for l in r.stdout.splitlines()}, r.stdout
    assert ("A", "probe.test") in dns.queries(), dns.log_text()


def test_sandbox_has_private_tmp_and_host_resolver(topo):
    a = topo.add_host("a")
    a.set_resolv(["203.0.113.53"], options="timeout:1")
    with Sandbox(a) as sb:
        sb.run(["sh", "-c", "echo inside > /tmp/harness-private"])
        assert sb.read("/tmp/harness-private") == "inside\n"
        assert not os.path.exists("/tmp/harness-private")
        assert sb.exists("/tmp/diagnostics")
        assert sb.run(["cat", "/etc/resolv.conf"]).stdout == "nameserver 203.0.113.53\noptions timeout:1\n"
        assert "127.0.0.1 localhost" in sb.run(["cat", "/etc/hosts"]).stdout
        sb.run(["sh", "-c", "echo run > /var/run/harness-private"])
        assert sb.read("/run/harness-private") == "run\n"
        assert not os.path.exists("/run/harness-private")
        assert sb.path("/var/run/x") == f"/proc/{sb.pid}/root/run/x"


def test_two_sandboxes_do_not_share_files(topo):
    a = topo.add_host("a")
    with Sandbox(a) as one, Sandbox(a) as two:
        one.run(["sh", "-c", "echo 1 > /tmp/diagnostics/f"])
        assert two.read("/tmp/diagnostics/f") is None


def test_teardown_leaves_nothing_behind():
    before = netns_names()
    with Topology() as t:
        client, r1, r2, dest = chain(t)
        sleeper = client.popen(["sleep", "600"])
        with Sandbox(dest) as sb:
            holder = sb.pid
            sb.popen(["sleep", "600"])
            # a grandchild no handle knows about, like the daemon's trace child
            orphan = sb.run(["sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $!"]).stdout.strip()
        assert not alive(orphan)
        names = {h.ns for h in t.hosts}
        assert names <= netns_names()
        workdir = t.workdir
    assert netns_names() == before == set()
    assert sleeper.poll() is not None
    assert not alive(holder)
    assert not os.path.exists(workdir)
    assert not any(os.path.exists(f"/etc/netns/{n}") for n in names)


def test_teardown_on_failure():
    before = netns_names()
    with pytest.raises(RuntimeError):
        with Topology() as t:
            t.add_host("a").popen(["sleep", "600"])
            raise RuntimeError("test failed")
    assert netns_names() == before


def test_sandbox_runs_the_bus(topo):
    a = topo.add_host("a")
    with Sandbox(a) as sb:
        sb.start_ubusd()
        assert sb.exists("/var/run/ubus/ubus.sock")
        r = sb.ubus("list")
        assert r.returncode == 0, r.stderr
    # a second sandbox on the same host has its own socket path
    with Sandbox(a) as other:
        assert not other.exists("/var/run/ubus/ubus.sock")


def test_routes_reach_every_address_of_a_branching_topology(topo):
    """a — r1 — r2 — b with a side branch r1 — r3 — c and an address on c's lo:
    every host reaches every address, both families."""
    a, b, c = topo.add_host("a"), topo.add_host("b"), topo.add_host("c")
    r1, r2, r3 = topo.add_router("r1"), topo.add_router("r2"), topo.add_router("r3")
    topo.add_link(a, r1, "198.51.100.0/30", v6="2001:db8:1::/64")
    topo.add_link(r1, r2, "198.51.100.4/30", v6="2001:db8:2::/64")
    topo.add_link(r2, b, "198.51.100.8/30", v6="2001:db8:3::/64")
    topo.add_link(r1, r3, "198.51.100.12/30", v6="2001:db8:4::/64")
    topo.add_link(r3, c, "203.0.113.0/29", v6="2001:db8:5::/64")
    topo.add_routes()
    c.add_address("203.0.113.53")
    c.add_address("2001:db8:53::1")
    targets = [x for h in topo.hosts for x in h.addrs4 + h.addrs6]
    script = "; ".join(f"ping -c1 -W1 -n {t} >/dev/null || echo {t}" for t in targets)
    for h in (a, b, c, r2):
        unreachable = h.run(["sh", "-c", script]).stdout.split()
        assert unreachable == [], f"{h.name} cannot reach {unreachable}"


def test_demo_shows_both_status_files():
    """The README's main job, end to end (its topology is its own)."""
    here = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run(["/usr/bin/python3", os.path.join(here, "demo.py")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "'diagnosticsd' @" in r.stdout, r.stdout
    assert re.search(r"^state:Success host:198\.51\.100\.10 succ_count:3 ", r.stdout, re.M), r.stdout
    assert re.search(r"^state:Complete numOfHops:3 Host:198\.51\.100\.10 ", r.stdout, re.M), r.stdout
    assert len(re.findall(r"^hophost:", r.stdout, re.M)) == 3, r.stdout
