"""nftables rule sets for the usual misbehaving hosts and hops."""
import itertools

_tables = itertools.count(1)


def _table(family, hook, rule):
    name = f"harness{next(_tables)}"
    return (f"table {family} {name} {{\n"
            f"  chain c {{\n"
            f"    type filter hook {hook} priority 0; policy accept;\n"
            f"    {rule}\n"
            f"  }}\n"
            f"}}\n")


def silence_echo():
    return _table("ip", "input", "icmp type echo-request drop")


def silence_echo6():
    return _table("ip6", "input", "icmpv6 type echo-request drop")


def reject_echo():
    # Answered with type 3 code 1, quoting the request (identifier and sequence).
    return _table("ip", "input", "icmp type echo-request reject with icmp type host-unreachable")


def reject_echo6():
    return _table("ip6", "input", "icmpv6 type echo-request reject with icmpv6 type addr-unreachable")


def silence_time_exceeded():
    # TTL expiry happens before the forward hook: only the output hook sees the answer.
    return _table("inet", "output",
                  "icmp type time-exceeded drop\n    icmpv6 type time-exceeded drop")


def silence_udp_probes():
    # This hop and every hop behind it go silent for UDP traceroute probes.
    return _table("inet", "prerouting", "udp dport 33434-33534 drop")
