"""The diagnostics page in headless Chromium, served by the bridge in front of
the real broker and daemon on the 3-hop chain a — r1 — r2 — s: logging in,
probes and hops appearing as they happen, the final states in words, and
refusals, ended sessions, call time-outs and dropped streams each shown for
what they are."""
# ctest: TIMEOUT 480
import json
import os
import urllib.request

import pytest

from daemon_support import call, children_of, wait_until
from web.support import ACCOUNTS, Page, artifact_dir, bridge_on, chain, chromium, skip_without_browser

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
    hosts["s"].run(["nft", "flush", "ruleset"])
    # a trace still running would be canceled by the next test's trace
    wait_until(lambda: not children_of(sb.daemon.pid), timeout=120)


def rpc(bridge, params):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call", "params": params}).encode()
    req = urllib.request.Request(bridge.url + "/ubus", data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


# ---- sessions ----------------------------------------------------------------------

def test_login_then_logout_ends_the_session(page):
    assert page.visible("login") and not page.visible("tools")
    page.logged_in()
    assert page.text("user") == "admin" and page.banner() == ""
    sid = page.session_id()
    page.el("logout").click()
    page.wait(lambda: page.visible("login"), what="the login form")
    assert not page.visible("tools") and page.session_id() is None
    page.wait(lambda: "error" in rpc(page.bridge, [sid, "diagnosticsd", "ping", {"host": "127.0.0.1"}]),
              what="the session to be gone at the server")


@pytest.mark.parametrize("user, password, expected", [
    ("admin", "not-the-password", "Wrong user name or password."),
    ("nobody", "admin-pass", "Wrong user name or password."),
])
def test_a_wrong_password_is_shown_as_such(page, user, password, expected):
    page.login(user, password)
    page.wait(lambda: page.text("login-error") == expected, what=expected)
    assert not page.visible("tools") and page.banner() == ""


def test_an_account_without_the_access_group_is_told_access_denied(page):
    page.login("guest", ACCOUNTS["guest"]["password"])
    page.wait(lambda: "Access denied" in page.banner(), what="the access-denied banner")
    # a refusal, not an ended session: the page stays logged in
    assert page.visible("tools") and not page.visible("login")
    page.start_ping("s.test", count=1)
    page.wait(lambda: "no run was started" in page.banner(), what="the refusal of the run")
    assert "Access denied" in page.banner() and page.ping_rows() == []


def test_an_ended_session_is_told_apart_from_a_refusal(page):
    page.logged_in()
    rpc(page.bridge, [page.session_id(), "session", "destroy", {}])
    page.start_ping("s.test", count=1)
    page.wait(lambda: page.visible("login"), what="the login form")
    assert "session has expired" in page.text("login-error")
    assert "Access denied" not in page.banner()


# ---- ping ---------------------------------------------------------------------------

def test_ping_shows_each_probe_before_its_summary(page, net):
    hosts = net[1]
    page.logged_in()
    # the keyboard alone: the host field has the focus after the login
    from selenium.webdriver.common.keys import Keys
    assert page.b.switch_to.active_element.get_attribute("id") == "ping-host"
    page.b.switch_to.active_element.send_keys("s.test", Keys.TAB)
    page.b.switch_to.active_element.send_keys(Keys.CONTROL, "a")
    page.b.switch_to.active_element.send_keys("4", Keys.ENTER)
    page.wait(lambda: page.ping_summary(), what="the ping summary")
    assert page.order() == ["probe 1", "probe 2", "probe 3", "probe 4", "summary"]
    rows = page.ping_rows()
    assert [r[0] for r in rows] == ["1", "2", "3", "4"]
    assert all(r[1] == hosts["s"].addr4 and r[2].endswith(" ms") and r[3] == "reply" for r in rows)
    summary = page.ping_summary()
    assert summary.startswith("4/4 answered, 0% loss, min/avg/max "), summary
    assert page.ping_state() == "Complete"
    assert page.b.execute_script("return document.querySelectorAll('#ping-runs .ping-run:first-child .chart rect').length") == 4


@pytest.mark.parametrize("page", [1], indirect=True)
def test_a_call_that_times_out_is_not_the_runs_failure(page, net):
    # The bridge gives up on a call after 1 s, as the web server does after 60;
    # four probes a second apart outlast that. The summary still comes.
    page.logged_in()
    page.start_ping("s.test", count=4)
    page.wait(lambda: "has not answered the call yet" in page.text("ping-runs"), what="the waiting note")
    page.wait(lambda: page.ping_summary(), what="the ping summary")
    assert page.ping_summary().startswith("4/4 answered, 0% loss")
    assert page.banner() == ""


def test_a_dropped_stream_is_reopened(page, net):
    page.logged_in()
    before = page.bridge.subscribers()
    page.bridge.drop_streams()
    page.wait(lambda: [p for p in page.bridge.subscribers() if p not in before] and page.live(),
              what="a new stream")
    page.start_ping("s.test", count=1)
    page.wait(lambda: page.ping_summary(), what="the ping summary")
    assert page.ping_summary().startswith("1/1 answered")


# ---- traceroute -------------------------------------------------------------------------

def test_trace_shows_the_hops_one_by_one(page, net):
    sb, hosts = net
    s = hosts["s"]
    # The destination is silent until the page shows the hops before it.
    s.silence_udp_probes()
    page.logged_in()
    page.start_trace("slow.test", timeout=5)
    page.wait(lambda: len(page.hops()) == 2, timeout=60, what="the first two hops")
    assert not page.trace_final() and page.trace_state().startswith("Running")
    first, second = page.hops()
    assert first["cells"][1:3] == ["r1.test", hosts["r1"].addrs4[0]]
    assert second["cells"][2] == hosts["r2"].addrs4[0]
    s.run(["nft", "flush", "ruleset"])
    page.wait(page.trace_final, timeout=60, what="the end of the trace")
    assert page.trace_state().startswith("Complete"), page.trace_state()
    hops = page.hops()
    assert hops[-1]["cells"][2] == s.addr4 and not any(h["silent"] for h in hops[:2])
    assert all(h["bar"].endswith("%") for h in hops[:2])
    order = page.order()
    assert order.index("hop 1") < order.index("hop 2") < order.index("final")
    assert page.banner() == ""
    page.b.save_screenshot(os.path.join(artifact_dir(), "trace.png"))
    page.el("trace").screenshot(os.path.join(artifact_dir(), "trace-section.png"))


def test_run_again_shows_the_result_the_daemon_sends_again(page, net):
    page.logged_in()
    page.start_trace("again.test", timeout=1)
    page.wait(page.trace_final, timeout=60, what="the end of the trace")
    first = (page.trace_state(), page.hops())
    assert first[0].startswith("Complete")
    page.forget_order()
    page.el("trace-again").click()
    page.wait(lambda: "final" in page.order(), timeout=60, what="the result sent again")
    # the page cleared the old result, waited, and drew the one sent again
    assert page.order() == ["waiting"] + [f"hop {n}" for n in range(1, len(first[1]) + 1)] + ["final"]
    assert (page.trace_state(), page.hops()) == first
    assert page.banner() == ""


def test_a_trace_to_a_silent_destination_ends_with_its_state(page, net):
    hosts = net[1]
    hosts["s"].silence_udp_probes()
    page.logged_in()
    page.start_trace("silent.test", timeout=1)
    page.wait(page.trace_final, timeout=300, what="the end of the trace")
    assert page.trace_state() == "Hop limit reached"
    assert page.banner() == ""
    # the result lists no hops for a hop limit reached: these came one by one
    hops = page.hops()
    assert [h["silent"] for h in hops[:2]] == [False, False]
    assert len(hops) == 15 and all(h["silent"] and h["cells"][1] == "no answer" and h["bar"] == "none"
                                   for h in hops[2:])


def test_a_run_started_elsewhere_shows_up_live(page, net):
    sb, hosts = net
    page.logged_in()
    assert call(sb, "tracert", host="elsewhere.test", timeout=1).returncode == 0
    page.wait(page.trace_final, timeout=60, what="the other caller's trace")
    assert page.text("trace-heading") == "Traceroute elsewhere.test"
    assert page.trace_state().startswith("Complete")
    assert page.hops()[-1]["cells"][2] == hosts["s"].addr4
    page.b.save_screenshot(os.path.join(artifact_dir(), "trace-elsewhere.png"))
    assert call(sb, "ping", host="r2.test", count=2).returncode == 0
    page.wait(lambda: page.ping_summary(), what="the other caller's ping")
    assert page.ping_summary().startswith("2/2 answered")


# ---- a phone-sized screen, contrast -------------------------------------------------------

def test_a_phone_sized_screen_needs_no_sideways_scrolling(page, net):
    page.b.set_window_size(390, 844)
    page.logged_in()
    page.start_trace("phone.test", timeout=1)
    page.wait(page.trace_final, timeout=60, what="the end of the trace")
    page.start_ping("s.test", count=2)
    page.wait(lambda: page.ping_summary(), what="the ping summary")
    overflow = page.b.execute_script(
        "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
    assert overflow <= 0
    page.b.save_screenshot(os.path.join(artifact_dir(), "phone.png"))
    for id_ in ("ping-host", "ping-start", "trace-host", "trace-start", "trace-again", "logout"):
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
    page.logged_in()
    page.b.execute_script("document.getElementById('trace-again').disabled = true")
    page.start_ping("s.test", count=1)
    page.wait(lambda: page.ping_summary(), what="the ping summary")
    page.start_ping("two words", count=1)   # refused by the page: an info banner
    ratios = page.b.execute_script(_CONTRAST, "h1, h2, h3, label, button, td, th, p, .live, #banner-text, #user")
    assert ratios and all(r >= 4.5 for _, r in ratios), [x for x in ratios if x[1] < 4.5]
