"""What the daemon's and the library's echo probes take as an answer, and how
fast they leave.

    client -(1)- r1 -(2)- server

The server never answers an echo request. r1 forges replies "from" it: for
the next identifiers without the probe's payload, with the right numbers but
the wrong payload or none, and the probe's own payload with a wrong ICMP
checksum. None of them may count (a probe of some payload: one of none
carries nothing a forger on the path could not copy). Then eight of the largest pings without a
pause: what reaches the server stays within the daemon's send budget."""
# ctest: TIMEOUT 120
import json
import re
import time

import pytest

from harness import Topology
from harness.forger import Forger
from daemon_support import daemon_on, wait_until
from echo_probe_helpers import run_ping

SILENT = """
table inet silent {
  chain input {
    type filter hook input priority 0;
    icmp type echo-request counter drop
    icmpv6 type echo-request counter drop
  }
}
"""

COUNT_BYTES = """
table inet sends {
  chain input {
    type filter hook input priority 0;
    icmp type echo-request counter
  }
}
"""

# The daemon's whole budget (README): 4 MiB/s; a second's burst on top.
DAEMON_BYTES_PER_SECOND = 4 << 20


@pytest.fixture(scope="module")
def net():
    with Topology() as topo:
        client, r1, server = topo.add_host("client"), topo.add_router("r1"), topo.add_host("server")
        l1 = topo.add_link(client, r1, "198.51.100.0/30", "2001:db8:1::/64")
        l2 = topo.add_link(r1, server, "198.51.100.4/30", "2001:db8:2::/64")
        topo.add_routes()
        yield {"client": client, "r1": r1, "server": server, "r1_in": l1.ifname(r1),
               "server4": l2.addr4(server), "server6": l2.addr6(server)}


@pytest.fixture
def forged(net):
    net["server"].nft(SILENT)
    with Forger(net["r1"], net["r1_in"], net["server4"], net["server6"]):
        yield net
    net["server"].run(["nft", "flush", "ruleset"])


@pytest.mark.parametrize("family", [4, 6])
def test_forged_replies_count_for_no_probe(forged, family):
    target = forged["server4"] if family == 4 else forged["server6"]
    with daemon_on(forged["client"]) as sb:
        for _ in range(2):  # a second run, whose identifier a blind forger would guess
            r = sb.ubus("-t", "30", "call", "diagnosticsd.tr181", "IPPing",
                        json.dumps({"Host": target, "NumberOfRepetitions": 5, "Timeout": 300}), timeout=40)
            assert r.returncode == 0, r
            result = json.loads(r.stdout)
            assert (result["SuccessCount"], result["FailureCount"]) == (0, 5), result
        r = sb.ubus("-t", "30", "call", "diagnosticsd", "ping", json.dumps({"host": target, "count": 3, "size": 56}), timeout=40)
        assert r.returncode == 0
        assert re.fullmatch(r"state:Failed host:\S+ succ_count:0 fail_count:1 repeat:0 \n",
                            sb.read("/tmp/diagnostics/ping_status_file"))
    routine = "ping" if family == 4 else "ping6"
    out = run_ping(forged["client"], routine, target, count=2, size=1000)
    assert out.result == -1, out.stdout


def test_the_largest_pings_without_a_pause_stay_within_the_budget(net):
    server = net["server"]
    server.nft(COUNT_BYTES)
    try:
        with daemon_on(net["client"]) as sb:
            callers = [sb.popen([sb.ubus_path(), "-t", "60", "call", "diagnosticsd", "ping",
                                 json.dumps({"host": net["server4"], "count": 1200, "size": 65507})])
                       for _ in range(8)]
            assert wait_until(lambda: bytes_counted(server) > 0, timeout=30)
            start_bytes, start = bytes_counted(server), time.monotonic()
            time.sleep(5)  # the measured window: a rate over five seconds
            sent, took = bytes_counted(server) - start_bytes, time.monotonic() - start
            for p in callers:
                p.kill()
        rate = sent / took
        print(f"{rate / (1 << 20):.2f} MiB/s reached the neighbour")
        assert sent > 0
        assert rate <= DAEMON_BYTES_PER_SECOND * 1.25, rate
    finally:
        server.run(["nft", "flush", "ruleset"])


def bytes_counted(host):
    out = host.run(["nft", "list", "table", "inet", "sends"]).stdout
    return int(re.search(r"counter packets \d+ bytes (\d+)", out).group(1))
