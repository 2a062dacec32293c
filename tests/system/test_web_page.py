"""The diagnostics page in headless Chromium, served by the bridge (which
answers as the router's uhttpd and rpcd do) in front of the real broker and
daemon on the 3-hop chain a — r1 — r2 — s: logging in, what an account
without the grant sees, probes and hops appearing as they happen with the
run's state, results in words, and a stream that drops while a run goes on."""
# ctest: TIMEOUT 600
import contextlib
import json
import time
import urllib.request

import pytest

from bus_watch import Listener, subscribed
from daemon_support import call, children_of, wait_until
from web.support import PASSWORD, Page, bridge_on, chain, chromium, skip_without_browser

ANONYMOUS = "0" * 32


@pytest.fixture(scope="module")
def net():
    with chain() as (sb, hosts):
        yield sb, hosts


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    skip_without_browser()
    with chromium(str(tmp_path_factory.mktemp("chromium-profile"))) as b:
        yield b


@pytest.fixture
def page(net, browser, tmp_path, request):
    sb, hosts = net
    timeout = getattr(request, "param", 60)
    with bridge_on(sb, str(tmp_path), call_timeout=timeout) as bridge:
        browser.set_window_size(1000, 1400)
        yield Page(browser, bridge).open()
        browser.get("about:blank")   # closes the page's stream before the bridge goes
    for h in (hosts["s"], hosts["r2"]):
        h.run(["nft", "flush", "ruleset"])
    # a trace still running would be canceled by the next test's trace
    wait_until(lambda: not children_of(sb.daemon.pid), timeout=120)


def rpc(bridge, params):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call", "params": params}).encode()
    req = urllib.request.Request(bridge.url + "/ubus", data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


@contextlib.contextmanager
def watching(sb):
    """The daemon's events, and its notifications to a subscriber of our own
    that it has heard of: they go on while the page is offline. Set up before
    the page logs in, so the page sees none of the set-up's runs."""
    with Listener(sb, "diagnosticsd.*") as listener:
        sub = subscribed(sb, listener)
        try:
            yield listener, sub
        finally:
            sub.close()


def until_note(sub, kind, host, test=lambda data: True):
    while True:
        got, data = sub.notes.get(timeout=90)
        if got == kind and data.get("Host") == host and test(data):
            return data


def hop_answer(card, n):
    row = card["rows"][n - 1]
    return row["cells"][4], row["titles"][4]


# ---- sessions ----------------------------------------------------------------------

def test_login_then_logout_ends_the_session(page):
    assert page.visible("login") and not page.visible("tools")
    page.shoot("login")
    page.logged_in()
    assert page.text("user") == "webdiag" and page.banner() == ""
    sid = page.session_id()
    page.el("logout").click()
    page.wait(lambda: page.visible("login"), what="the login form")
    assert not page.visible("tools") and page.session_id() is None
    page.wait(lambda: "error" in rpc(page.bridge, [sid, "diagnosticsd", "ping", {"host": "127.0.0.1"}]),
              what="the session to be gone at the server")


@pytest.mark.parametrize("user, password", [("webdiag", "not-the-password"), ("nobody", PASSWORD)])
def test_a_wrong_password_is_shown_as_such(page, user, password):
    page.login(user, password)
    page.wait(lambda: page.text("login-error") == "Wrong user name or password.", what="the login error")
    assert not page.visible("tools") and page.banner() == ""


def test_an_account_without_the_grant_gets_disabled_controls_and_a_sentence(page):
    page.login("webother", PASSWORD)
    page.wait(lambda: page.visible("tools") and page.visible("ping-denied"), what="the tools, refused")
    for panel, what in (("ping", "run ping"), ("trace", "run traceroute")):
        assert page.b.execute_script(f"return document.getElementById('{panel}-controls').disabled")
        assert not page.el(panel + "-start").is_enabled() and not page.el(panel + "-host").is_enabled()
        assert page.text(panel + "-denied") == (
            f"This account is not allowed to {what} on this router. The router's administrator can allow it "
            "by giving the account the access group “diagnosticsd”.")
    # no technical banner, no stream asked for and refused
    assert page.banner() == "" and not page.visible("live") and page.bridge.subscribers() == []
    page.shoot("denied", "tools")


def test_an_ended_session_is_told_apart_from_a_refusal(page):
    page.logged_in()
    rpc(page.bridge, [page.session_id(), "session", "destroy", {}])
    page.start_ping("s.test", count=1)
    page.wait(lambda: page.visible("login"), what="the login form")
    assert "session has expired" in page.text("login-error")
    assert page.banner() == ""


# ---- ping ---------------------------------------------------------------------------

def test_ping_reads_running_with_each_probe_then_its_result(page, net):
    hosts = net[1]
    page.logged_in()
    # the keyboard alone: the host field has the focus after the login
    from selenium.webdriver.common.keys import Keys
    assert page.b.switch_to.active_element.get_attribute("id") == "ping-host"
    page.b.switch_to.active_element.send_keys("s.test", Keys.TAB)
    page.b.switch_to.active_element.send_keys(Keys.CONTROL, "a")
    page.b.switch_to.active_element.send_keys("4", Keys.ENTER)
    card = page.wait(lambda: page.finished("ping"), what="the ping's result")
    key = card["key"]
    assert page.order() == ["probe 1", "probe 2", "probe 3", "probe 4", "summary", "final " + key]
    states = [s for s in page.states(key) if s != "Ended; receiving its result…"]
    assert states == ["Starting…"] + [f"Running: probe {n} of 4" for n in range(1, 5)] + \
        ["Complete: every probe answered"]
    assert card["tone"] == "ok" and card["title"] == f"Ping s.test ({hosts['s'].addr4})"
    assert [r["cells"][0] for r in card["rows"]] == ["1", "2", "3", "4"]
    assert all(r["cells"][1] == hosts["s"].addr4 and r["cells"][2].endswith(" ms") and r["cells"][3] == "reply"
               for r in card["rows"])
    assert card["summary"].startswith("4 of 4 answered, 0 % loss, min/avg/max "), card["summary"]
    assert card["sentence"] == "" and card["bars"] == 4 and page.banner() == ""
    page.shoot("ping", "ping")


@pytest.mark.parametrize("misbehave, count, result, title, summary, sentence", [
    # silence stops the run at its first probe
    ("silence_echo", 3, "no answer within 3 s", "", "0 of 1 answered, 100 % loss",
     "Stopped after the first unanswered probe (probe 1 got no answer within 3 s), as the router's ping does: "
     "2 probes of the 3 asked for were not sent."),
    # an ICMP error answers each probe: named, its numbers on hover
    ("reject_echo", 2, "host unreachable", "ICMP type 3, code 1", "0 of 2 answered, 100 % loss", ""),
])
def test_a_ping_nobody_answers_is_a_failure_in_words_and_colour(page, net, misbehave, count, result, title,
                                                                 summary, sentence):
    s = net[1]["s"]
    getattr(s, misbehave)()
    page.logged_in()
    page.start_ping("s.test", count=count)
    card = page.wait(lambda: page.finished("ping"), what="the ping's result")
    assert (card["state"], card["tone"]) == ("Failed: no probe was answered", "bad")
    assert [(r["cells"][3], r["titles"][3]) for r in card["rows"]] == [(result, title)] * len(card["rows"])
    assert card["summary"] == summary and card["sentence"] == sentence
    page.shoot("ping-" + misbehave, "ping")


def test_a_name_that_does_not_resolve_gets_a_sentence_not_a_table(page):
    page.logged_in()
    page.start_ping("nosuch.test", count=2)
    page.start_trace("nosuch.test")
    for kind, done in (("ping", "no probe was sent"), ("trace", "nothing was traced")):
        card = page.wait(lambda: page.finished(kind), what=f"the {kind}'s result")
        assert (card["state"], card["tone"]) == ("Failed: the name could not be resolved", "bad")
        assert card["title"].endswith("nosuch.test (not resolved)")
        assert not card["table"] and card["summary"] == ""
        assert card["sentence"] == f"“nosuch.test” could not be resolved to an address, so {done}."
    page.shoot("not-resolved", "tools")


@pytest.mark.parametrize("page", [1], indirect=True)
def test_a_call_that_times_out_is_not_the_runs_failure(page, net):
    # The bridge gives up on a call after 1 s, as the web server does after 60;
    # four probes a second apart outlast that. The result still comes.
    page.logged_in()
    page.start_ping("s.test", count=4)
    page.wait(lambda: "stopped waiting for the call" in (page.card("ping") or {}).get("note", ""),
              what="the waiting note")
    card = page.wait(lambda: page.finished("ping"), what="the ping's result")
    assert card["summary"].startswith("4 of 4 answered, 0 % loss")
    assert page.banner() == ""


# ---- a stream that drops while a run goes on -----------------------------------------

def test_a_stream_gap_in_the_middle_of_a_ping_ends_in_its_real_result(page, net):
    sb = net[0]
    with watching(sb) as (_, sub):
        page.logged_in()
        page.start_ping("s.test", count=12)
        page.wait(lambda: len(page.card("ping")["rows"]) >= 2, what="two probes")
        # the web server stops: the stream and the ping's call are cut
        page.bridge.offline()
        until_note(sub, "ping.probe", "s.test", lambda p: p["Sequence"] >= 5)
        page.bridge.online()
        page.wait(page.live, what="the stream back")
        back = time.monotonic()
        card = page.wait(lambda: page.finished("ping"), what="the ping's result")
        after = time.monotonic() - back
    assert card["state"] == "Complete: every probe answered"
    assert card["summary"].startswith("12 of 12 answered, 0 % loss")
    unseen = [r["key"] for r in card["rows"] if "unseen" in r["cls"]]
    assert unseen and [r["key"] for r in card["rows"]] == [str(n) for n in range(1, 13)]
    assert "The page was not connected while probes " in card["sentence"]
    assert page.banner() == "" and page.live()
    # it said what the run did all along: never back to "Starting…"
    states = page.states(card["key"])
    assert states[0] == "Starting…" and "Starting…" not in states[1:]
    assert after < 15, after


@pytest.mark.parametrize("outage", ["front end stopped", "stream dropped"])
def test_a_ping_whose_end_falls_in_a_gap_ends_as_missed(page, net, outage):
    sb = net[0]
    with watching(sb) as (_, sub):
        page.logged_in()
        page.start_ping("s.test", count=3)
        page.wait(lambda: page.card("ping")["rows"], what="the first probe")
        page.bridge.offline(streams_only=outage == "stream dropped")
        until_note(sub, "ping", "s.test")
        if outage == "front end stopped":
            # a run asked for meanwhile is refused, and says why
            page.start_ping("r1.test", count=1)
            page.wait(lambda: page.banner().startswith("No run was started"), what="the refusal")
        page.bridge.online()
        page.wait(page.live, what="the stream back")
        back = time.monotonic()
        card = page.wait_phase("ping", ["missed"])
        after = time.monotonic() - back
    assert card["state"] == "Result missed while offline" and card["tone"] == "warn"
    assert card["sentence"].startswith("The run ended while the page was not connected")
    assert card["rows"] and all(r["cells"][3] == "reply" for r in card["rows"])
    assert page.banner() == ""
    assert after < 15, after
    page.shoot("ping-missed-" + outage.replace(" ", "-"), "ping")


def test_a_trace_whose_end_falls_in_a_gap_is_read_again(page, net):
    sb, hosts = net
    s = hosts["s"]
    s.silence_udp_probes()
    with watching(sb) as (_, sub):
        page.logged_in()
        page.start_trace("gap.test", timeout=1)
        page.wait(lambda: len(page.card("trace")["rows"]) == 2, what="the first two hops")
        page.bridge.offline()
        s.run(["nft", "flush", "ruleset"])
        until_note(sub, "tracert", "gap.test")
        page.bridge.online()
        page.wait(page.live, what="the stream back")
        back = time.monotonic()
        card = page.wait(lambda: page.finished("trace"), what="the trace's result")
        after = time.monotonic() - back
    assert card["state"] == "Complete: reached in 3 hops" and card["tone"] == "ok"
    assert card["title"] == f"Traceroute gap.test ({s.addr4})"
    assert [r["cells"][2] for r in card["rows"]][-1] == s.addr4
    assert page.banner() == ""
    assert after < 10, after


# ---- traceroute -------------------------------------------------------------------------

def test_trace_shows_each_hop_with_its_answer_in_words(page, net):
    sb, hosts = net
    s = hosts["s"]
    # The destination is silent until the page shows the hops before it.
    s.silence_udp_probes()
    page.logged_in()
    page.start_trace("slow.test", timeout=5)
    card = page.wait(lambda: (c := page.card("trace")) and len(c["rows"]) == 2 and c, timeout=60,
                     what="the first two hops")
    assert card["phase"] == "running" and card["state"] == "Running: 2 hops so far"
    assert card["rows"][0]["cells"][1:3] == ["r1.test", hosts["r1"].addrs4[0]]
    assert card["rows"][1]["cells"][2] == hosts["r2"].addrs4[0]
    s.run(["nft", "flush", "ruleset"])
    card = page.wait(lambda: page.finished("trace"), timeout=60, what="the end of the trace")
    assert (card["state"], card["tone"]) == ("Complete: reached in 3 hops", "ok")
    assert card["title"] == f"Traceroute slow.test ({s.addr4})"
    assert [hop_answer(card, n) for n in (1, 2, 3)] == [("time exceeded in transit", "ICMP type 11, code 0")] * 2 + \
        [("port unreachable: the destination", "ICMP type 3, code 3")]
    # one log scale, 0.1 ms to 10 s: a hop of 1 ms is a fifth of the column
    assert [r["bar"] for r in card["rows"]] == ["20%"] * 3
    states = page.states(card["key"])
    assert states[0] == "Starting…" and all(t.startswith("Running") for t in states[1:-1])
    order = page.order()
    assert order.index("hop 1") < order.index("hop 2") < order.index("final " + card["key"])
    assert page.banner() == ""
    page.shoot("trace", "trace")


def test_a_silent_hop_is_shown_as_such(page, net):
    hosts = net[1]
    hosts["r2"].silence_time_exceeded()
    page.b.set_window_size(880, 1400)
    page.logged_in()
    page.start_ping("s.test", count=6)
    page.start_trace("hop.test", timeout=1)
    card = page.wait(lambda: page.finished("trace"), timeout=60, what="the end of the trace")
    assert card["state"] == "Complete: reached in 3 hops"
    silent = card["rows"][1]
    assert "silent" in silent["cls"] and silent["cells"][1:5] == ["no answer", "—", "*, *, *", "—"]
    assert silent["bar"] == "none"
    page.wait(lambda: page.finished("ping"), what="the ping's result")
    # README's picture of the page
    page.shoot("diagnostics-page", "tools")


def test_a_trace_to_a_silent_destination_ends_with_its_state(page, net):
    hosts = net[1]
    hosts["s"].silence_udp_probes()
    page.logged_in()
    page.start_trace("silent.test", timeout=1)
    card = page.wait(lambda: page.finished("trace"), timeout=300, what="the end of the trace")
    assert (card["state"], card["tone"]) == ("Failed: no answer from the destination within 15 hops", "bad")
    assert page.banner() == ""
    # the result lists no hops for a hop limit reached: these came one by one
    rows = card["rows"]
    assert ["silent" in r["cls"] for r in rows[:2]] == [False, False]
    assert len(rows) == 15 and all("silent" in r["cls"] and r["cells"][1] == "no answer" and r["bar"] == "none"
                                   for r in rows[2:])


def test_a_run_started_elsewhere_shows_up_live(page, net):
    sb, hosts = net
    page.logged_in()
    assert call(sb, "tracert", host="elsewhere.test", timeout=1).returncode == 0
    card = page.wait(lambda: page.finished("trace"), timeout=60, what="the other caller's trace")
    assert card["title"] == f"Traceroute elsewhere.test ({hosts['s'].addr4})"
    assert card["state"].startswith("Complete") and card["note"] == "Started by another user or program."
    assert card["rows"][-1]["cells"][2] == hosts["s"].addr4
    assert call(sb, "ping", host="r2.test", count=2).returncode == 0
    card = page.wait(lambda: page.finished("ping"), what="the other caller's ping")
    assert card["summary"].startswith("2 of 2 answered")


# ---- layout, a phone-sized screen, contrast -------------------------------------------------

def test_a_new_runs_result_is_in_view(page, net):
    page.logged_in()
    for n in range(1, 6):
        page.start_ping("r1.test", count=1)
        page.wait(lambda: len(page.cards("ping")) == n and page.finished("ping"), what=f"ping {n}")
    cards = page.cards("ping")
    # newest first and open, the older ones folded to their line
    assert [c["open"] for c in cards] == [True, False, False, False, False]
    assert all(c["state"] == "Complete: every probe answered" for c in cards)
    in_view = "const r = document.querySelector(arguments[0]).getBoundingClientRect(); " \
              "return r.top >= 0 && r.bottom <= window.innerHeight;"
    assert page.b.execute_script(in_view, "#trace-start")
    page.start_trace("layout.test", timeout=1)
    page.wait(lambda: page.finished("trace"), timeout=60, what="the end of the trace")
    assert page.b.execute_script(in_view, "#trace-runs .run")
    page.shoot("layout")


def test_a_phone_sized_screen_needs_no_sideways_scrolling(page, net):
    page.b.set_window_size(390, 844)
    page.logged_in()
    page.start_trace("phone.test", timeout=1)
    page.wait(lambda: page.finished("trace"), timeout=60, what="the end of the trace")
    page.start_ping("s.test", count=2)
    page.wait(lambda: page.finished("ping"), what="the ping's result")
    overflow = page.b.execute_script(
        "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
    assert overflow <= 0
    page.shoot("phone")
    for id_ in ("ping-host", "ping-start", "trace-host", "trace-start", "logout"):
        box = page.b.execute_script("const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                                    "return [r.left, r.right, r.height];", id_)
        assert box[0] >= 0 and box[1] <= 390 and box[2] >= 24, (id_, box)


_CONTRAST = """
const rgb = (c) => c.match(/[\\d.]+/g).map(Number);
const lum = (c) => { const [r, g, b] = rgb(c).slice(0, 3).map(v => { v /= 255;
  return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
const background = (e) => { for (; e; e = e.parentElement) { const c = getComputedStyle(e).backgroundColor;
  if (rgb(c).length < 4 || rgb(c)[3] > 0) return c; } return 'rgb(255, 255, 255)'; };
return [...document.querySelectorAll(arguments[0])].filter(e => e.textContent.trim() && e.getClientRects().length > 0)
  .map(e => { const a = lum(getComputedStyle(e).color), b = lum(background(e));
    return [e.id || e.className || e.tagName, (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)]; });
"""


def test_text_has_readable_contrast(page, net):
    net[1]["s"].reject_echo()
    page.logged_in()
    page.start_ping("s.test", count=1)
    page.wait(lambda: page.finished("ping"), what="the ping's result")
    page.start_trace("nosuch.test")
    page.wait(lambda: page.finished("trace"), what="the trace's result")
    page.start_ping("two words", count=1)   # refused by the page: an info banner
    selectors = "h1, h2, h3, label, button, td, th, p, span, .live, #banner-text, #user"
    ratios = page.b.execute_script(_CONTRAST, selectors)
    assert ratios and all(r >= 4.5 for _, r in ratios), [x for x in ratios if x[1] < 4.5]
