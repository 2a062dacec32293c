"""The diagnostics page in headless Chromium, served by the bridge (which
answers as the router's uhttpd and rpcd do) in front of the real broker and
daemon on the 3-hop chain a — r1 — r2 — s: logging in and out, what an
account without the grant sees, the panels the daemon's object offers,
input checks, the layout on a wide and a phone-sized screen, contrast, and
README's picture. The runs themselves are test_web_runs.py's."""
# ctest: TIMEOUT 300
import json
import os
import shutil
import urllib.request

import pytest

from harness.paths import source_dir
from web.support import LOSE_TWO_OF_FIVE, PASSWORD, browser, listed, net, page  # noqa: F401 (fixtures)

OBJECT = "diagnosticsd.tr181"
PANELS = (("ping", "run ping", "IPPing"), ("trace", "run traceroute", "TraceRoute"),
          ("lookup", "look up names", "NSLookupDiagnostics"), ("path", "monitor a path", "X_DIAGNOSTICSD_PathMonitor"))


def rpc(bridge, params):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call", "params": params}).encode()
    req = urllib.request.Request(bridge.url + "/ubus", data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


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
    page.wait(lambda: "error" in rpc(page.bridge, [sid, OBJECT, "Capabilities", {}]),
              what="the session to be gone at the server")


@pytest.mark.parametrize("user, password", [("webdiag", "not-the-password"), ("nobody", PASSWORD)])
def test_a_wrong_password_is_shown_as_such(page, user, password):
    page.login(user, password)
    page.wait(lambda: page.text("login-error") == "Wrong user name or password.", what="the login error")
    assert not page.visible("tools") and page.banner() == ""


def test_an_account_without_the_grant_gets_disabled_controls_and_a_sentence(page, net):
    page.login("webother", PASSWORD)
    page.wait(lambda: page.visible("tools") and page.visible("ping-denied"), what="the tools, refused")
    for panel, what, method in PANELS:
        if not listed(net[0], method):
            continue
        page.wait(lambda: page.visible(panel), what=f"the {panel} panel")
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
    page.fill("ping-host", "s.test")
    page.press("ping")
    page.wait(lambda: page.visible("login"), what="the login form")
    assert "session has expired" in page.text("login-error")
    assert page.banner() == ""


# ---- what the object offers, what the fields take -----------------------------------

def test_a_panel_shows_only_when_the_object_offers_its_method(page, net):
    page.logged_in()
    for panel, _, method in PANELS:
        offered = listed(net[0], method)
        page.wait(lambda: page.visible(panel) == offered, what=f"the {panel} panel shown: {offered}")
    # the daemon's limits are the fields' bounds
    assert page.el("ping-count").get_attribute("max") == "1000"
    assert page.el("trace-hops").get_attribute("max") == "64"


@pytest.mark.parametrize("field, value, banner", [
    ("ping-host", "two words", "Enter one host name or address."),
    ("ping-host", "-f", "Enter one host name or address."),
    ("ping-count", "0", "Count is 1 to 1000."),
    ("ping-size", "65508", "Size is 1 to 65507 bytes (IPv6 alone: up to 65527)."),
    ("ping-dscp", "64", "DSCP is 0 to 63."),
    ("ping-iface", "eth0/1", "An interface is a device name of the router: at most 15 characters, without blanks, "
                             "“/” or “:”."),
    ("ping-iface", "wan:1", "An interface is a device name of the router: at most 15 characters, without "
                            "blanks, “/” or “:”."),
])
def test_a_field_out_of_bounds_starts_nothing_and_its_banner_goes_once_it_is_fixed(page, field, value, banner):
    page.logged_in()
    page.fill("ping-host", "s.test")
    page.fill(field, value)
    page.press("ping")
    page.wait(lambda: page.banner() == banner, what="the field's banner")
    assert page.cards("ping") == []
    assert page.b.switch_to.active_element.get_attribute("id") == field
    # typing in the form is the fix: the banner about the field goes
    page.el(field).send_keys("1")
    page.wait(lambda: page.banner() == "", what="the banner gone")


def test_an_interface_the_router_lacks_is_refused_by_the_router_in_words(page):
    page.logged_in()
    key = page.start("ping", host="s.test", iface="nosuch0")
    card = page.wait_phase("ping", ["refused"])
    assert card["key"] == key and card["tone"] == "bad"
    assert card["state"] == "Not started: invalid argument: the router may have no interface “nosuch0”."


# ---- layout, a phone-sized screen, contrast -------------------------------------------------

def test_a_new_runs_result_is_in_view(page, net):
    page.logged_in()
    for n in range(1, 4):
        key = page.start("ping", host="r1.test", count=1)
        page.wait_done("ping", key)
    cards = page.cards("ping")
    # newest first and open, the older ones folded to their line
    assert [c["open"] for c in cards] == [True, False, False]
    assert all(c["state"] == "Complete: every probe answered" for c in cards)
    in_view = "const r = document.querySelector(arguments[0]).getBoundingClientRect(); " \
              "return r.top >= 0 && r.bottom <= window.innerHeight;"
    assert page.b.execute_script(in_view, "#trace-start")
    key = page.start("trace", host="s.test", tries=1, wait=1)
    page.wait_done("trace", key)
    assert page.b.execute_script(in_view, "#trace-runs .run")
    page.shoot("layout")


def test_a_phone_sized_screen_needs_no_sideways_scrolling(page, net):
    page.b.set_window_size(390, 844)
    page.logged_in()
    page.wait_done("trace", page.start("trace", host="s.test", tries=1, wait=1))
    page.wait_done("ping", page.start("ping", host="s.test", count=2))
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
    page.wait_done("ping", page.start("ping", host="s4.test", count=1))
    page.wait_done("trace", page.start("trace", host="nosuch.test"))
    page.fill("ping-host", "two words")   # refused by the page: an info banner
    page.press("ping")
    page.wait(lambda: page.banner(), what="the field's banner")
    selectors = "h1, h2, h3, label, button, td, th, p, span, strong, .live, #banner-text, #user"
    ratios = page.b.execute_script(_CONTRAST, selectors)
    assert ratios and all(r >= 4.5 for _, r in ratios), [x for x in ratios if x[1] < 4.5]


# ---- README's picture ---------------------------------------------------------------------

def test_readmes_picture(page, net):
    """A ping that lost two of five probes beside a trace past a silent
    router, a DNS lookup and a path monitor (where the daemon has them);
    docs/diagnostics-page.png is this picture."""
    sb, hosts = net
    s = hosts["s"]
    hosts["r2"].silence_time_exceeded()
    s.nft(LOSE_TWO_OF_FIVE)
    page.b.set_window_size(1400, 2000)
    page.logged_in()
    trace = page.start("trace", host="s.test", tries=2, wait=1)
    ping = page.start("ping", host="s.test", count=5)
    page.wait_done("ping", ping)
    page.wait_done("trace", trace)
    dns = s.dnsmasq(s.addr4, records={"www.test": ["203.0.113.10", "2001:db8::10"]})
    try:
        if listed(sb, "NSLookupDiagnostics"):
            page.wait_done("lookup", page.start("lookup", host="www.test", server=s.addr4, count=2))
        if listed(sb, "X_DIAGNOSTICSD_PathMonitor"):
            s.run(["nft", "flush", "ruleset"])   # the path loses nothing: r2 alone is silent
            page.wait_done("path", page.start("path", host="s.test", cycles=5, interval=0.2), timeout=30)
    finally:
        dns.stop()
    for kind in ("ping", "trace", "lookup"):
        page.wait(page.el(kind + "-start").is_enabled, what=f"the {kind} button at rest")
    height = page.b.execute_script("return document.documentElement.scrollHeight")
    page.b.set_window_size(1400, height + 100)
    path = page.shoot("diagnostics-page", "tools")
    if os.environ.get("DIAG_UPDATE_PICTURES"):
        shutil.copy(path, os.path.join(source_dir(), "docs", "diagnostics-page.png"))
