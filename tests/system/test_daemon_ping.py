"""The "ping" method through the real broker and CLI: the status line of each
case, the arguments refused before anything is sent, and answers matched to
the probe they answer while other ICMP traffic is about."""
# ctest: SANITIZED
import re
import threading
import time

import pytest

from harness import Topology
from daemon_support import daemon_on, ping

STATUS = "/tmp/diagnostics/ping_status_file"


def line(state, host, succ, fail):
    return f"state:{state} host:{host} succ_count:{succ} fail_count:{fail} repeat:0 \n"


def other_pinger(sb, address):
    """iputils ping sending to address every 2 ms, returned once the first
    answer to it (a reply or an error) has come back."""
    other = sb.popen(["ping", "-n", "-i", "0.002", "-c", "3000", address])
    assert other.stdout.readline().startswith("PING ")
    first = other.stdout.readline()
    assert first, other.stderr.read()
    # Read on, so that the pinger never waits for room in the pipe.
    threading.Thread(target=other.stdout.read, daemon=True).start()
    return other


@pytest.fixture(scope="module")
def net():
    with Topology() as topo:
        a = topo.add_host("a")
        r1 = topo.add_router("r1")
        b = topo.add_host("b")
        c = topo.add_host("c")
        topo.add_link(a, r1, "198.51.100.0/30")
        topo.add_link(r1, b, "198.51.100.4/30")
        topo.add_link(r1, c, "198.51.100.8/30")
        topo.add_routes()
        a.set_hosts({"b.test": b.addr4})
        with daemon_on(a) as sb:
            yield topo, sb, a, r1, b, c


@pytest.fixture
def env(net):
    topo, sb, a, r1, b, c = net
    yield net
    for h in (a, b, c):
        h.run(["nft", "flush", "ruleset"])


# Counts the echo requests reaching a host, before any other rule sees them.
COUNT_REQUESTS = """table ip probes {
  chain c {
    type filter hook input priority -10; policy accept;
    icmp type echo-request counter
  }
}
"""


def requests_seen(host):
    text = host.run(["nft", "list", "table", "ip", "probes"]).stdout
    return int(re.search(r"packets (\d+)", text).group(1))


def answer_sequence(host, sequence, verdict):
    """One probe of the call (by its sequence number) gets verdict."""
    host.nft(f"""table ip seq {{
  chain c {{
    type filter hook input priority 0; policy accept;
    icmp type echo-request icmp sequence {sequence} {verdict}
  }}
}}
""")


REJECT = "reject with icmp type host-unreachable"


class TestOutcomes:
    def test_answering_neighbour(self, env):
        _, sb, a, r1, b, c = env
        r = ping(sb, host=r1.addrs4[0], count=3)
        assert r.returncode == 0, r.stderr
        assert sb.read(STATUS) == line("Success", r1.addrs4[0], 3, 0)

    def test_host_by_name(self, env):
        _, sb, a, r1, b, c = env
        assert ping(sb, host="b.test", count=2).returncode == 0
        assert sb.read(STATUS) == line("Success", "b.test", 2, 0)

    def test_without_count_nothing_is_sent(self, env):
        _, sb, a, r1, b, c = env
        b.nft(COUNT_REQUESTS)
        assert ping(sb, host=b.addr4).returncode == 0
        assert sb.read(STATUS) == line("Failed", b.addr4, 0, 0)
        assert requests_seen(b) == 0

    def test_negative_count_sends_nothing(self, env):
        _, sb, a, r1, b, c = env
        b.nft(COUNT_REQUESTS)
        assert ping(sb, host=b.addr4, count=-2).returncode == 0
        assert sb.read(STATUS) == line("Failed", b.addr4, 0, 0)
        assert requests_seen(b) == 0

    def test_unresolvable_host(self, env):
        _, sb, a, r1, b, c = env
        before = len(sb.daemon_log())
        assert ping(sb, host="nosuch.test", count=2).returncode == 0
        assert sb.read(STATUS) == line("Failed", "nosuch.test", 0, 0)
        assert "unknown host nosuch.test\n" in sb.daemon_log()[before:]

    def test_silent_host_stops_at_the_first_probe(self, env):
        _, sb, a, r1, b, c = env
        b.nft(COUNT_REQUESTS)
        b.silence_echo()
        assert ping(sb, host=b.addr4, count=3).returncode == 0
        assert sb.read(STATUS) == line("Failed", b.addr4, 0, 1)
        assert requests_seen(b) == 1

    def test_rejecting_host_counts_every_probe_as_failed(self, env):
        _, sb, a, r1, b, c = env
        b.reject_echo()
        assert ping(sb, host=b.addr4, count=3).returncode == 0
        assert sb.read(STATUS) == line("Failed", b.addr4, 0, 3)

    @pytest.mark.parametrize("rejected, state", [(2, "Success"), (3, "Failed")],
                             ids=["answers_0_3_0", "answers_0_0_3"])
    def test_the_last_probe_decides_the_state(self, env, rejected, state):
        _, sb, a, r1, b, c = env
        answer_sequence(b, rejected, REJECT)
        assert ping(sb, host=b.addr4, count=3).returncode == 0
        assert sb.read(STATUS) == line(state, b.addr4, 2, 1)

    def test_second_probe_unanswered_stops_the_run(self, env):
        _, sb, a, r1, b, c = env
        b.nft(COUNT_REQUESTS)
        answer_sequence(b, 2, "drop")
        assert ping(sb, host=b.addr4, count=5).returncode == 0
        assert sb.read(STATUS) == line("Failed", b.addr4, 1, 1)
        assert requests_seen(b) == 2

    @pytest.mark.parametrize("size", [0, 1, 12, 56, 1472, 65507])
    def test_sizes_up_to_the_largest_ipv4_payload(self, env, size):
        # Below 13 bytes the request's own size cannot hold an IPv4 header
        # and the answer's type; the receive room must not depend on it.
        _, sb, a, r1, b, c = env
        assert ping(sb, host=b.addr4, count=2, size=size).returncode == 0
        assert sb.read(STATUS) == line("Success", b.addr4, 2, 0)

    def test_small_size_error_answers_are_classified(self, env):
        _, sb, a, r1, b, c = env
        b.reject_echo()
        assert ping(sb, host=b.addr4, count=2, size=0).returncode == 0
        assert sb.read(STATUS) == line("Failed", b.addr4, 0, 2)

    def test_pause_of_a_second_and_more_is_taken_after_every_answer(self, env):
        _, sb, a, r1, b, c = env
        started = time.monotonic()
        assert ping(sb, host=b.addr4, count=2, timeout=1200000).returncode == 0
        elapsed = time.monotonic() - started
        assert sb.read(STATUS) == line("Success", b.addr4, 2, 0)
        assert elapsed >= 2.4


class TestRefusedArguments:
    OLD = "state:Success host:old succ_count:1 fail_count:0 repeat:0 \n"

    @pytest.mark.parametrize("values", [
        {"count": 3},
        {"host": 7, "count": 3},
        {"host": "B", "count": 1, "size": -1},
        {"host": "B", "count": 1, "size": 65508},
        {"host": "B", "count": 1, "size": -2147483648},
        {"host": "B", "count": 1, "timeout": -1},
        {"host": "B\nstate:Success", "count": 1},
        {"host": "B\t", "count": 1},
    ], ids=["no_host", "mistyped_host", "size_negative", "size_too_large", "size_int_min",
            "pause_negative", "host_newline", "host_tab"])
    def test_refused_with_2_nothing_sent_file_kept(self, env, values):
        _, sb, a, r1, b, c = env
        values = {k: (v.replace("B", b.addr4) if isinstance(v, str) else v)
                  for k, v in values.items()}
        b.nft(COUNT_REQUESTS)
        sb.write(STATUS, self.OLD)
        r = ping(sb, **values)
        assert r.returncode != 0
        assert "(Invalid argument)" in r.stderr
        assert sb.read(STATUS) == self.OLD
        assert requests_seen(b) == 0


class TestMatching:
    def test_loopback_counts_replies(self, env):
        _, sb, a, r1, b, c = env
        assert ping(sb, host="127.0.0.1", count=3).returncode == 0
        assert sb.read(STATUS) == line("Success", "127.0.0.1", 3, 0)

    def test_loopback_own_request_is_no_answer(self, env):
        # The raw socket sees our own request first; with the replies
        # dropped, that request alone must not count as an answer.
        _, sb, a, r1, b, c = env
        a.nft("""table ip noreply {
  chain c {
    type filter hook output priority 0; policy accept;
    oif "lo" icmp type echo-reply drop
  }
}
""")
        assert ping(sb, host="127.0.0.1", count=2).returncode == 0
        assert sb.read(STATUS) == line("Failed", "127.0.0.1", 0, 1)

    def test_replies_to_another_pinger_are_no_answer(self, env):
        _, sb, a, r1, b, c = env
        b.silence_echo()
        other = other_pinger(sb, c.addr4)
        try:
            assert ping(sb, host=b.addr4, count=2).returncode == 0
        finally:
            other.kill()
            other.wait()
        assert sb.read(STATUS) == line("Failed", b.addr4, 0, 1)

    def test_errors_for_another_pinger_are_no_answer(self, env):
        _, sb, a, r1, b, c = env
        c.reject_echo()
        other = other_pinger(sb, c.addr4)
        try:
            assert ping(sb, host=b.addr4, count=5).returncode == 0
        finally:
            other.kill()
            other.wait()
        assert sb.read(STATUS) == line("Success", b.addr4, 5, 0)
