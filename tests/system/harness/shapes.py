"""The topologies the system tests and the benchmarks share, numbered from
198.51.100.0/30 upwards (and 2001:db8:<n>::/64 where asked for)."""
import dataclasses

from .topology import Host


@dataclasses.dataclass
class Chain:
    """near — r1 — r2 — far: a trace from near has three hops."""
    near: Host
    r1: Host
    r2: Host
    far: Host
    links: list

    @property
    def far_addr(self):
        return self.links[2].addr4(self.far)

    def names(self):
        """Entries for near's hosts file: each router by the address that faces
        near (the one its answers come from), and the far end."""
        return {"r1.test": self.links[0].addr4(self.r1), "r2.test": self.links[1].addr4(self.r2),
                f"{self.far.name}.test": self.far_addr}


def chain(topo, near="a", far="b", v6=False, routes=True):
    """A chain of two routers between near and far, IPv6 on every link too when
    v6. routes=False leaves topo.add_routes() to a caller that adds links of its
    own (from 198.51.100.12/30 on)."""
    a, r1, r2, b = topo.add_host(near), topo.add_router("r1"), topo.add_router("r2"), topo.add_host(far)
    links = [topo.add_link(x, y, f"198.51.100.{4 * i}/30", v6=f"2001:db8:{i + 1}::/64" if v6 else None)
             for i, (x, y) in enumerate(((a, r1), (r1, r2), (r2, b)))]
    if routes:
        topo.add_routes()
    return Chain(a, r1, r2, b, links)


@dataclasses.dataclass
class Fork:
    """a reaches b through r1 and c through r2, which never says time-exceeded:
    a trace to b is quick, one to c waits out every hop."""
    a: Host
    r1: Host
    r2: Host
    b: Host
    c: Host


def fork(topo, v6_first_link=False):
    """The fork above, routed; its first link carries IPv6 too when v6_first_link."""
    a, r1, r2 = topo.add_host("a"), topo.add_router("r1"), topo.add_router("r2")
    b, c = topo.add_host("b"), topo.add_host("c")
    topo.add_link(a, r1, "198.51.100.0/30", v6="2001:db8:1::/64" if v6_first_link else None)
    topo.add_link(r1, b, "198.51.100.4/30")
    topo.add_link(a, r2, "198.51.100.8/30")
    topo.add_link(r2, c, "198.51.100.12/30")
    topo.add_routes()
    r2.silence_time_exceeded()
    return Fork(a, r1, r2, b, c)
