"""A lookup never holds the daemon: while a ping's host waits on a DNS
server that answers nothing, other callers are served; SIGTERM during the
lookup ends the daemon at once, and the waiting ping is answered with a set
and a file that say it was canceled."""
# ctest: SANITIZED
import json
import re
import signal
import time

import pytest

from harness import Topology
from harness.paths import binary, require
from bus_watch import Listener, PING_STATUS
from daemon_support import daemon_on, wait_until

SILENT_DNS = """
table inet silent_dns {
  chain input {
    type filter hook input priority 0;
    udp dport 53 drop
    tcp dport 53 drop
  }
}
"""


@pytest.fixture(scope="module")
def net():
    """a - r1 - b; a's resolver asks r1, which drops every query."""
    with Topology() as topo:
        a = topo.add_host("a")
        r1 = topo.add_router("r1")
        b = topo.add_host("b")
        topo.add_link(a, r1, "198.51.100.0/30")
        topo.add_link(r1, b, "198.51.100.4/30")
        topo.add_routes()
        r1.nft(SILENT_DNS)
        # The C library's defaults: 5 s a try, 2 tries.
        a.set_resolv([r1.addrs4[0]])
        a.set_hosts({})
        yield topo, a, r1, b


def call_in_background(sb, **values):
    return sb.popen([require(binary("ubus")), "-t", "120", "call", "diagnosticsd", "ping",
                     json.dumps(values)])


def lookup_sent(sb):
    return sb.daemon_log().count("entered ping diagnostics") >= 1


def test_other_callers_are_served_while_a_lookup_waits(net):
    topo, a, r1, b = net
    with daemon_on(a) as sb, Listener(sb, "diagnosticsd.ping") as listener:
        slow = call_in_background(sb, host="nowhere.test", count=1)
        assert wait_until(lambda: lookup_sent(sb), timeout=30)
        start = time.monotonic()
        r = sb.ubus("call", "diagnosticsd", "ping", json.dumps({"host": b.addr4, "count": 1}), timeout=60)
        served = time.monotonic() - start
        assert r.returncode == 0, r
        # Answered while the other caller still waits for its lookup.
        assert slow.poll() is None, f"the lookup ended first ({served:.3f} s)"
        data = listener.next(30)["data"]
        assert (data["Host"], data["SuccessCount"]) == (b.addr4, 1), data
        print(f"second caller served in {served * 1000:.1f} ms during the lookup")
        # The lookup ends with the resolver's own time-outs, as a name it
        # could not resolve.
        assert slow.wait(60) == 0
        data = listener.next(60)["data"]
        assert (data["Host"], data["DiagnosticsState"]) == ("nowhere.test", "Error_CannotResolveHostName")


def test_sigterm_during_a_lookup_answers_the_waiting_ping(net):
    topo, a, r1, b = net
    with daemon_on(a) as sb, Listener(sb, "diagnosticsd.ping") as listener:
        slow = call_in_background(sb, host="nowhere.test", count=3)
        assert wait_until(lambda: lookup_sent(sb), timeout=30)
        sb.daemon.send_signal(signal.SIGTERM)
        # Long before the resolver's 10 s would have run out.
        assert sb.daemon.wait(timeout=5) == 0
        assert slow.wait(30) == 0
        data = listener.next(30)["data"]
        assert (data["Host"], data["DiagnosticsState"]) == ("nowhere.test", "Canceled"), data
        assert (data["SuccessCount"], data["FailureCount"]) == (0, 0)
        assert sb.read(PING_STATUS) == "state:Failed host:nowhere.test succ_count:0 fail_count:0 repeat:0 \n"
