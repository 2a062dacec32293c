"""Runs from the diagnostics page in headless Chromium, on the daemon's
object "diagnosticsd.tr181" behind the bridge, on the chain a — r1 — r2 — s:
each probe, hop, lookup and cycle as it comes with the run's state, real
loss, Stop, Run again, the text to copy and the set to save, IPv6 for a
name of both families, runs of other callers, and a stream that drops in
the middle of a run."""
# ctest: TIMEOUT 300
import contextlib
import json
import queue
import re
import time

import pytest

from bus_watch import Subscriber
from harness.paths import binary, require
from web.support import LOSE_TWO_OF_FIVE, browser, listed, net, page  # noqa: F401 (fixtures)

OBJECT = "diagnosticsd.tr181"

COUNTERS = """
table inet count {
  chain forward {
    type filter hook forward priority 0;
    ip daddr %s icmp type echo-request counter
    ip6 daddr %s icmpv6 type echo-request counter
  }
}
"""

# Every other "time exceeded" of this router is dropped: its answers are
# limited, the packets it forwards are not.
HALF_THE_ANSWERS = """
table inet half {
  chain output {
    type filter hook output priority 0;
    icmp type time-exceeded numgen inc mod 2 == 0 drop
  }
}
"""


def echo_counts(host):
    out = host.run(["nft", "list", "table", "inet", "count"]).stdout
    return [int(n) for n in re.findall(r"counter packets (\d+)", out)]


def in_background(sb, method, **args):
    return sb.popen([require(binary("ubus")), "-t", "120", "call", OBJECT, method, json.dumps(args)])


@contextlib.contextmanager
def watching(sb):
    """Our own subscriber of the object, heard by the daemon before the page
    logs in: its notifications go on while the page is offline."""
    sub = Subscriber(sb, OBJECT)
    try:
        for n in range(300):
            r = sb.ubus("call", OBJECT, "IPPing", json.dumps({"Host": "127.0.0.1", "NumberOfRepetitions": 1}))
            assert r.returncode == 0, r.stderr
            try:
                while sub.notes.get(timeout=0.2)[0] != "IPPing":
                    pass
                break
            except queue.Empty:
                assert sub.proc.poll() is None, "the subscriber ended"
        else:
            raise AssertionError("the daemon never heard of the subscriber")
        while not sub.notes.empty():
            sub.notes.get()
        yield sub
    finally:
        sub.close()


def result_of(sub, method, host):
    while True:
        kind, data = sub.notes.get(timeout=60)
        if kind == method and data.get("X_DIAGNOSTICSD_Host", data.get("X_DIAGNOSTICSD_HostName")) == host:
            return data


def running_only(states):
    """Every state between the first and the last says "Running"."""
    return all(s.startswith("Running") for s in states[:-1])


def hop_answer(card, n):
    row = card["rows"][n - 1]
    return row["cells"][4], row["titles"][4]


def saved_set(page):
    texts, names = page.saved()
    return json.loads(texts[-1]), names[-1]


# ---- ping --------------------------------------------------------------------------------

def test_ping_reads_running_with_each_probe_and_shows_its_real_loss(page, net):
    s = net[1]["s"]
    s.nft(LOSE_TWO_OF_FIVE)
    page.logged_in()
    key = page.start("ping", host="s4.test", count=5)
    card = page.wait_done("ping", key)
    assert page.order() == ["probe 1", "probe 2", "probe 3", "probe 4", "probe 5", "summary", "final " + key]
    states = page.states(key)
    assert running_only(states) and "Running: probe 1 of 5" in states and "Running: probe 3 of 5, 1 lost" in states
    assert (card["state"], card["tone"]) == ("Complete: 2 of 5 probes lost (40 % loss)", "warn")
    assert card["title"] == f"Ping s4.test ({s.addr4})"
    assert [r["cells"][3] for r in card["rows"]] == ["reply", "no answer within 1 s", "reply",
                                                    "no answer within 1 s", "reply"]
    assert card["summary"].startswith("3 of 5 answered, 2 lost (40 % loss), min/avg/max "), card["summary"]
    assert card["bars"] == 5 and page.banner() == ""
    page.shoot("ping", "ping")

    # the text in ping's own shape, and the set as the daemon sent it
    page.click(key, "Copy as text")
    page.click(key, "Save as JSON")
    page.wait(lambda: page.copied() and page.saved()[0], what="the copied text and the saved file")
    saved, name = saved_set(page)
    r = saved["result"]
    assert name == f"ping-s4.test-run{r['X_DIAGNOSTICSD_RunID']}.json"
    assert saved["method"] == "IPPing" and saved["arguments"]["NumberOfRepetitions"] == 5
    assert [p["Repetition"] for p in saved["progress"]] == [1, 2, 3, 4, 5]
    text = page.copied()[-1].splitlines()
    stats = "/".join(f"{r[k] / 1000:.3f}" for k in ("MinimumResponseTimeDetailed", "AverageResponseTimeDetailed",
                                                      "MaximumResponseTimeDetailed"))
    assert text[0] == f"PING s4.test ({s.addr4}): 56 data bytes"
    assert text[1].startswith(f"64 bytes from {s.addr4}: icmp_seq=1 time=") and text[2] == "no answer yet for icmp_seq=2"
    assert text[-4:] == ["", "--- s4.test ping statistics ---", "5 packets transmitted, 3 received, 40% packet loss",
                         f"rtt min/avg/max = {stats} ms"]


@pytest.mark.parametrize("misbehave, result", [
    ("silence_echo", "no answer within 1 s"),
    ("reject_echo", "an error message came back instead"),
])
def test_a_ping_nobody_answers_is_a_failure_in_words_and_colour(page, net, misbehave, result):
    getattr(net[1]["s"], misbehave)()
    page.logged_in()
    card = page.wait_done("ping", page.start("ping", host="s4.test", count=2))
    assert (card["state"], card["tone"]) == ("Failed: no probe was answered (100 % loss)", "bad")
    assert card["summary"] == "0 of 2 answered, 2 lost (100 % loss)"
    assert [r["cells"][3] for r in card["rows"]] == [result] * 2 and all("lost" in r["cls"] for r in card["rows"])
    page.shoot("ping-" + misbehave, "ping")


def test_ipv6_for_a_name_of_both_families_probes_over_ipv6(page, net):
    hosts = net[1]
    r1, s = hosts["r1"], hosts["s"]
    r1.nft(COUNTERS % (s.addr4, s.addr6))
    page.logged_in()
    card = page.wait_done("ping", page.start("ping", host="s.test", proto="IPv6", count=2))
    assert card["title"] == f"Ping s.test ({s.addr6}) · IPv6"
    assert [r["cells"][1] for r in card["rows"]] == [s.addr6] * 2
    assert echo_counts(r1) == [0, 2]
    card = page.wait_done("trace", page.start("trace", host="s.test", proto="IPv6", tries=1, wait=1))
    assert card["state"] == "Complete: reached in 3 hops"
    assert [r["cells"][2] for r in card["rows"]] == [r1.addrs6[0], hosts["r2"].addrs6[0], s.addr6]
    assert hop_answer(card, 1) == ("hop limit exceeded in transit", "ICMPv6 type 3, code 0")
    assert hop_answer(card, 3) == ("port unreachable: the destination", "ICMPv6 type 1, code 4")


def test_run_again_sends_a_new_test(page, net):
    hosts = net[1]
    r1, s = hosts["r1"], hosts["s"]
    r1.nft(COUNTERS % (s.addr4, s.addr6))
    page.logged_in()
    first = page.wait_done("ping", page.start("ping", host="s4.test", count=3))
    assert echo_counts(r1) == [3, 0]
    page.click(first["key"], "Run again")
    again = page.wait(lambda: (c := page.card("ping")) and c["key"] != first["key"] and c["phase"] == "done" and c,
                      what="the second run's result")
    assert again["run_id"] > first["run_id"] and again["summary"].startswith("3 of 3 answered")
    assert echo_counts(r1) == [6, 0]


def test_a_name_that_does_not_resolve_gets_a_sentence_not_a_table(page):
    page.logged_in()
    for kind, done in (("ping", "no probe was sent"), ("trace", "nothing was traced")):
        card = page.wait_done(kind, page.start(kind, host="nosuch.test"))
        assert (card["state"], card["tone"]) == ("Failed: the name could not be resolved", "bad")
        assert card["title"].endswith("nosuch.test (not resolved)")
        assert not card["table"] and card["summary"] == ""
        assert card["sentence"] == f"“nosuch.test” could not be resolved to an address, so {done}."


@pytest.mark.parametrize("page", [1], indirect=True)
def test_a_call_the_web_server_gives_up_on_is_not_the_runs_failure(page, net):
    # The bridge gives up on a call after 1 s, as the web server does after
    # its limit; three silent probes a second each outlast that.
    net[1]["s"].silence_echo()
    page.logged_in()
    key = page.start("ping", host="s4.test", count=3)
    page.wait(lambda: "stopped waiting" in page.card("ping", key)["note"], what="the waiting note")
    card = page.wait_done("ping", key)
    assert card["summary"] == "0 of 3 answered, 3 lost (100 % loss)" and card["note"] == ""
    assert page.banner() == ""


# ---- traceroute ---------------------------------------------------------------------------

def test_trace_shows_each_hop_as_it_comes_with_its_answer_in_words(page, net):
    hosts = net[1]
    # r2 does not answer: hop 2 stays silent for two tries of a second
    hosts["r2"].silence_time_exceeded()
    page.logged_in()
    key = page.start("trace", host="s4.test", tries=2, wait=1)
    card = page.wait_done("trace", key)
    states = page.states(key)
    assert running_only(states) and "Running: 1 hop so far" in states
    assert (card["state"], card["tone"]) == ("Complete: reached in 3 hops", "ok")
    assert card["title"] == f"Traceroute s4.test ({hosts['s'].addr4})"
    assert card["rows"][0]["cells"][1:3] == ["r1.test", hosts["r1"].addrs4[0]]
    assert hop_answer(card, 1) == ("time exceeded in transit", "ICMP type 11, code 0")
    silent = card["rows"][1]
    assert "silent" in silent["cls"] and silent["cells"][1:5] == ["no answer", "—", "*, *", "—"]
    assert silent["bar"] == "none"
    assert hop_answer(card, 3) == ("port unreachable: the destination", "ICMP type 3, code 3")
    # one log scale, 0.1 ms to 10 s: a hop of 1 ms is a fifth of the column
    assert [card["rows"][i]["bar"] for i in (0, 2)] == ["20%"] * 2
    order = page.order()
    assert order.index("hop 1") < order.index("hop 2") < order.index("hop 3") < order.index("final " + key)
    assert page.banner() == ""
    page.shoot("trace", "trace")

    page.click(key, "Copy as text")
    page.wait(page.copied, what="the copied text")
    text = page.copied()[-1].splitlines()
    assert text[0] == f"traceroute to s4.test ({hosts['s'].addr4}), 30 hops max"
    assert re.fullmatch(rf" 1  r1\.test \({re.escape(hosts['r1'].addrs4[0])}\)  \d+ ms  \d+ ms", text[1]), text
    assert text[2] == " 2  * *"
    assert re.fullmatch(rf" 3  \S+ \({re.escape(hosts['s'].addr4)}\)  \d+ ms  \d+ ms", text[3]), text


def test_a_trace_to_a_silent_destination_ends_with_its_state(page, net):
    net[1]["s"].silence_udp_probes()
    page.logged_in()
    card = page.wait_done("trace", page.start("trace", host="s4.test", tries=1, wait=1, hops=4))
    assert (card["state"], card["tone"]) == ("Failed: no answer from the destination within 4 hops", "bad")
    # the set lists no hops for an error: these came one by one
    rows = card["rows"]
    assert ["silent" in r["cls"] for r in rows] == [False, False, True, True]
    assert page.banner() == ""


# ---- Stop, and runs of other callers ---------------------------------------------------------

def test_stop_ends_a_ping_and_a_trace(page, net):
    s = net[1]["s"]
    s.silence_echo()
    s.silence_udp_probes()
    page.logged_in()
    started = time.monotonic()
    ping = page.start("ping", host="s4.test", count=20)
    # at once, before the page knows the run's id: it stops the run as soon
    # as the first probe names it
    page.click(ping, "Stop")
    trace = page.start("trace", host="s4.test", tries=1, wait=1, hops=30)
    page.wait(lambda: len(page.card("trace", trace)["rows"]) >= 3, what="three hops")
    page.click(trace, "Stop")
    p = page.wait_done("ping", ping)
    t = page.wait_done("trace", trace)
    assert time.monotonic() - started < 15   # the ping alone would have taken 20 s
    assert re.fullmatch(r"Stopped after \d+ probes? of 20", p["state"]), p["state"]
    assert "Stopping…" in page.states(ping)
    assert p["sentence"].endswith("of the 20 asked for were not sent.")
    assert re.fullmatch(r"Stopped after \d+ hops", t["state"]) and len(t["rows"]) >= 3, t
    assert "Stop" not in p["actions"] + t["actions"] and "Run again" in p["actions"]
    page.shoot("stopped", "tools")


def test_five_long_pings_at_once_still_stop_at_once(page, net):
    # Five calls waiting for their runs' ends and the stream would take all
    # six connections a browser opens to a server, and Stop would wait
    # behind them; the page lets go of the calls of runs it knows.
    net[1]["s"].silence_echo()
    page.logged_in()
    keys = [page.start("ping", host="s4.test", count=30, wait=1) for _ in range(5)]
    page.wait(lambda: all(page.card("ping", k)["run_id"] for k in keys), what="every run's id")
    started = time.monotonic()
    for key in keys:
        page.click(key, "Stop")
    for key in keys:
        assert page.wait_done("ping", key, timeout=20)["state"].startswith("Stopped after ")
    assert time.monotonic() - started < 10


def test_a_run_started_elsewhere_shows_up_live(page, net):
    sb, hosts = net
    page.logged_in()
    assert sb.ubus("call", OBJECT, "TraceRoute", json.dumps({"Host": "r2.test", "Timeout": 1000})).returncode == 0
    card = page.wait_done("trace")
    assert card["title"] == f"Traceroute r2.test ({hosts['r2'].addrs4[0]})"
    assert card["state"] == "Complete: reached in 2 hops" and card["note"] == "Started by another user or program."
    assert "Stop" not in card["actions"] and "Run again" not in card["actions"]
    assert sb.ubus("call", OBJECT, "IPPing", json.dumps({"Host": "r2.test", "NumberOfRepetitions": 2})).returncode == 0
    card = page.wait_done("ping")
    assert card["summary"].startswith("2 of 2 answered")


def test_another_callers_run_of_the_same_host_is_told_apart(page, net):
    # Theirs starts just after the page's own and names its run first (its
    # probes wait a fifth of a second, the page's two): the page's card
    # takes it for its own until its set, of two probes where the page asked
    # for one, says otherwise; then it starts over with its own run.
    sb, hosts = net
    hosts["s"].silence_echo()
    page.logged_in()
    ours = page.start("ping", host="s4.test", count=1, wait=2)
    theirs = in_background(sb, "IPPing", Host="s4.test", NumberOfRepetitions=2, Timeout=200)
    assert theirs.wait(timeout=30) == 0
    theirs_set = json.loads(theirs.stdout.read())
    card = page.wait_done("ping", ours)
    states = page.states(ours)
    # their probes first, then, its own run not heard of yet, back to waiting
    waiting = "Running: waiting for the first answer"
    assert states[1].startswith("Running: probe ") and waiting in states[2:] and running_only(states), states
    assert card["run_id"] < theirs_set["X_DIAGNOSTICSD_RunID"]
    assert len(card["rows"]) == 1 and card["summary"] == "0 of 1 answered, 1 lost (100 % loss)"
    assert card["note"] == "" and "Run again" in card["actions"]
    other = page.wait(lambda: [c for c in page.cards("ping") if c["key"] != ours and c["phase"] == "done"],
                      what="their run's card")
    assert len(other) == 1 and other[0]["run_id"] == theirs_set["X_DIAGNOSTICSD_RunID"]
    assert other[0]["note"] == "Started by another user or program." and len(other[0]["rows"]) == 2


# ---- a stream that drops in the middle of a run --------------------------------------------------

@pytest.mark.parametrize("outage", ["front end stopped", "stream dropped"])
def test_a_stream_gap_in_the_middle_of_a_ping_and_a_trace_ends_each_in_its_real_result(page, net, outage):
    sb, hosts = net
    s = hosts["s"]
    s.silence_echo()
    s.silence_udp_probes()
    with watching(sb) as sub:
        page.logged_in()
        ping = page.start("ping", host="s4.test", count=6)
        trace = page.start("trace", host="s4.test", tries=3, wait=2)
        page.wait(lambda: page.card("ping", ping)["rows"] and len(page.card("trace", trace)["rows"]) == 2,
                  what="a probe and two hops")
        # the web server stops (the stream and the calls are cut) or the
        # stream alone drops; meanwhile the host answers again
        page.bridge.offline(streams_only=outage == "stream dropped")
        s.run(["nft", "flush", "ruleset"])
        ping_set = result_of(sub, "IPPing", "s4.test")
        trace_set = result_of(sub, "TraceRoute", "s4.test")
        page.bridge.online()
        back = time.monotonic()
        page.wait(page.live, what="the stream back")
        live = time.monotonic() - back
        p = page.wait_done("ping", ping, timeout=20)
        t = page.wait_done("trace", trace, timeout=20)
        after = time.monotonic() - back
    print(f"\n{outage}: stream back {live:.2f} s, both cards final {after:.2f} s after the front end")
    ok, lost = ping_set["SuccessCount"], ping_set["FailureCount"]
    assert ok + lost == 6 and lost >= 2 and ok >= 1, ping_set
    assert p["summary"].startswith(f"{ok} of 6 answered, {lost} lost")
    assert p["state"] == f"Complete: {lost} of 6 probes lost ({100 * lost // 6} % loss)" and p["run_id"] == \
        ping_set["X_DIAGNOSTICSD_RunID"]
    assert len(p["rows"]) == 6
    hops = len(trace_set["RouteHops"])
    assert trace_set["Status"] == "Complete" and t["state"] == f"Complete: reached in {hops} hops"
    assert [r["cells"][2] for r in t["rows"]][-1] == s.addr4
    # no stale word: the banner is gone, the cards say what the runs did
    assert page.banner() == "" and page.live()
    for key in (ping, trace):
        assert running_only(page.states(key)), page.states(key)
    assert after < 10, after
    page.shoot("gap-" + outage.replace(" ", "-"), "tools")


def test_a_run_whose_id_the_page_never_learned_is_found_among_the_kept_results(page, net):
    # The front end stops before the ping's first probe has named its run:
    # no id, no reply. Back online, the card finds its set by kind, host and
    # count among the runs after the last one the page had seen (a ping of
    # the same kind, host and count before it, which the set must not be
    # taken for).
    sb, hosts = net
    s = hosts["s"]
    with watching(sb) as sub:
        page.logged_in()
        before = page.wait_done("ping", page.start("ping", host="s4.test", count=3))
        assert result_of(sub, "IPPing", "s4.test")["X_DIAGNOSTICSD_RunID"] == before["run_id"]
        s.silence_echo()
        key = page.start("ping", host="s4.test", count=3)
        page.bridge.offline()
        s.run(["nft", "flush", "ruleset"])
        ping_set = result_of(sub, "IPPing", "s4.test")
        page.bridge.online()
        card = page.wait_done("ping", key, timeout=20)
    assert card["run_id"] == ping_set["X_DIAGNOSTICSD_RunID"]
    ok = ping_set["SuccessCount"]
    assert card["summary"].startswith(f"{ok} of 3 answered")
    assert page.banner() == ""


# ---- the DNS lookup and the path monitor, where the daemon has them --------------------------------

def test_a_dns_lookup_shows_each_lookup_live(page, net):
    sb, hosts = net
    if not listed(sb, "NSLookupDiagnostics"):
        pytest.skip("this daemon has no NSLookupDiagnostics")
    s = hosts["s"]
    dns = s.dnsmasq(s.addr4, records={"www.test": ["203.0.113.10", "2001:db8::10"]})
    try:
        page.logged_in()
        key = page.start("lookup", host="www.test", server=s.addr4, count=3)
        card = page.wait_done("lookup", key)
        assert (card["state"], card["tone"]) == ("Complete: found in every lookup", "ok")
        assert card["title"] == f"DNS lookup www.test (server {s.addr4})"
        assert [r["cells"][:2] for r in card["rows"]] == [["1", "found"], ["2", "found"], ["3", "found"]]
        # the server asked is the heading's
        assert all(r["cells"][3] == "www.test" and r["cells"][4] == "203.0.113.102001:db8::10"
                   for r in card["rows"])
        order = page.order()
        assert order.index("lookup 1") < order.index("final " + key)
        page.shoot("lookup", "lookup")
        card = page.wait_done("lookup", page.start("lookup", host="nope.test", server=s.addr4, count=1))
        assert (card["state"], card["tone"]) == ("Failed: no such name", "bad")
        page.click(card["key"], "Copy as text")
        page.wait(page.copied, what="the copied text")
        assert "** server can't find nope.test: NXDOMAIN" in page.copied()[-1]
    finally:
        dns.stop()


def test_a_path_monitor_updates_each_cycle_and_tells_a_limiting_router_from_loss(page, net):
    sb, hosts = net
    if not listed(sb, "X_DIAGNOSTICSD_PathMonitor"):
        pytest.skip("this daemon has no X_DIAGNOSTICSD_PathMonitor")
    hosts["r2"].nft(HALF_THE_ANSWERS)
    page.b.set_window_size(1400, 1100)
    page.logged_in()
    key = page.start("path", host="s4.test", cycles=6, interval=0.2)
    card = page.wait_done("path", key)
    # the table follows the cycles as they end (a cycle with a lost probe
    # ends at its wait, so some come together)
    states = page.states(key)
    cycles = [int(s.split()[2]) for s in states if s.startswith("Running: cycle ")]
    assert running_only(states) and len(cycles) >= 2 and cycles == sorted(cycles), states
    assert (card["state"], card["tone"]) == ("Complete: 6 cycles, 0.0 % loss at the destination", "ok")
    rows = card["rows"]
    assert [r["cells"][0] for r in rows] == ["1", "2", "3"]
    assert [r["cell_classes"][2] for r in rows] == ["loss none", "loss some", "loss none"]
    assert rows[1]["cells"][2] == "50.0 %"
    assert all(r["spark"] for r in rows)
    assert card["sentence"] == ("Hop 2 (r2.test) loses answers, but the hops after it lose none: "
                                "this router limits its answers; the path is fine.")
    page.shoot("path", "path")
    page.click(key, "Copy as text")
    page.wait(page.copied, what="the copied text")
    text = page.copied()[-1].splitlines()
    assert text[1].startswith("HOST: ") and text[1].endswith("Loss%   Snt   Last   Avg  Best  Wrst StDev")
    assert text[3].startswith("  2.|-- r2.test") and " 50.0%     6 " in text[3]
