"""System-test harness: network namespaces wired into small routed topologies,
nftables rules and DNS servers per host, and sandboxes that give the broker,
the daemon and the CLI their own /tmp and /var/run.

    from harness import Topology, Sandbox, binary, driver
"""
from .paths import binary, driver, build_dir, source_dir
from .topology import Topology, Host, Link
from .sandbox import Sandbox
from .dns import Dnsmasq
from . import shapes

__all__ = ["Topology", "Host", "Link", "Sandbox", "Dnsmasq",
           "binary", "driver", "build_dir", "source_dir", "shapes"]
