"""A delayed link: both directions of one end of a link through Debian's
vde2 (this kernel has no netem). On `host`, the link's device leaves its
addresses to a tap device B; the device itself is bridged with a tap A;
vde_switch serves A and wirefilter carries frames between the switch and
B after the delay:

    host's stack - B - wirefilter (delay) - vde_switch - A - bridge - device - peer

Both programs run in the host's namespace and end with it."""
import os
import time


def delay_link(host, link, ms, jitter_ms=0, timeout=10):
    dev = link.ifname(host)
    sock = os.path.join(host.topo.workdir, f"vde-{host.name}-{dev}")
    log = sock + ".log"
    addresses = []
    if link.net4:
        addresses.append(f"ip addr add {link.addr4(host)}/{link.net4.prefixlen} dev dlyB")
    if link.net6:
        addresses.append(f"ip -6 addr add {link.addr6(host)}/{link.net6.prefixlen} dev dlyB nodad")
    script = [
        "ip tuntap add dev dlyA mode tap",
        "ip tuntap add dev dlyB mode tap",
        "ip link add dlybr type bridge",
        f"ip addr flush dev {dev}",
        f"ip link set {dev} master dlybr",
        "ip link set dlyA master dlybr",
        *addresses,
        "ip link set dlybr up", "ip link set dlyA up", "ip link set dlyB up", f"ip link set {dev} up",
        f"vde_switch --daemon --hub --tap dlyA --sock {sock} </dev/null >{log}.switch 2>&1",
    ]
    host.run(["sh", "-c", "set -e; " + "; ".join(script)])
    # The switch's socket, then wirefilter between it and B.
    _wait(lambda: os.path.exists(os.path.join(sock, "ctl")), timeout, "vde_switch's socket")
    delay = f"{ms}+{jitter_ms}" if jitter_ms else f"{ms}"
    host.run(["sh", "-c", f"setsid -f sh -c 'sleep infinity | wirefilter -v {sock}:tap://dlyB -d {delay}' "
                          f"</dev/null >{log} 2>&1"])
    _wait(lambda: "LOWER_UP" in host.run(["ip", "-o", "link", "show", "dev", "dlyB"]).stdout, timeout,
          "dlyB's carrier")
    # Neighbours learnt over the old device would point at its address.
    for h in (host, link.other(host)):
        h.run(["ip", "neigh", "flush", "all"])


def _wait(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} never came")
        time.sleep(0.02)
