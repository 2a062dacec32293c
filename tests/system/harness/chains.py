"""Chains of hosts: client - r1 - ... - rN - server, one link per step, for
IPv4, IPv6 or both, with the names of every hop in the client's hosts file.

    ch = chain(topo, routers=2, v4=False)     # the IPv6 chain
    ch.hops6   # what a trace from the client shows: r1, r2, server
"""
from dataclasses import dataclass, field


@dataclass
class Chain:
    client: object
    routers: list
    server: object
    links: list
    hops4: list = field(default_factory=list)   # the address each hop answers from
    hops6: list = field(default_factory=list)
    names: list = field(default_factory=list)   # r1.test, ..., server.test

    def hops(self, family):
        return self.hops4 if family == 4 else self.hops6

    def target(self, family):
        return self.hops(family)[-1]


def chain(topo, routers=2, v4=True, v6=True, prefix="", names=True):
    """Builds the chain and its routes. Link i uses 198.51.100.4i/30 and
    2001:db8:<i+1>::/64; every node answers from the address of the link
    that faces the client."""
    if not (v4 or v6):
        raise ValueError("a chain needs a family")
    if routers > 60:
        raise ValueError("198.51.100.0/24 holds 64 links of /30")
    client = topo.add_host(f"{prefix}client")
    rs = [topo.add_router(f"{prefix}r{i + 1}") for i in range(routers)]
    server = topo.add_host(f"{prefix}server")
    nodes = [client] + rs + [server]
    links = []
    for i, (a, b) in enumerate(zip(nodes, nodes[1:])):
        net4 = f"198.51.100.{4 * i}/30" if v4 else None
        net6 = f"2001:db8:{i + 1:x}::/64" if v6 else None
        links.append(topo.add_link(a, b, net4, net6))
    topo.add_routes()
    ch = Chain(client, rs, server, links)
    for node, link in zip(nodes[1:], links):
        if v4:
            ch.hops4.append(link.addr4(node))
        if v6:
            ch.hops6.append(link.addr6(node))
    ch.names = [f"r{i + 1}.test" for i in range(routers)] + ["server.test"]
    if names:
        entries = {}
        for name, i in zip(ch.names, range(len(nodes) - 1)):
            entries[name] = ([ch.hops4[i]] if v4 else []) + ([ch.hops6[i]] if v6 else [])
        client.set_hosts(entries)
    return ch


def link_local(host, ifname):
    """The host's fe80:: address on an interface."""
    out = host.run(["ip", "-6", "-o", "addr", "show", "dev", ifname, "scope", "link"]).stdout
    for word in out.split():
        if word.startswith("fe80:"):
            return word.split("/")[0]
    raise LookupError(f"{host.name} has no link-local address on {ifname}: {out}")
