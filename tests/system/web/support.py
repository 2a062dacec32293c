"""What the page tests share: the 3-hop chain with the broker and the daemon,
the bridge in front of them, and headless Chromium driving the page."""
import contextlib
import os
import shutil

import pytest

from harness import Topology
from harness.paths import binary, build_dir, driver, require, source_dir
from daemon_support import daemon_on

from web.bridge import Bridge

UBUS_SOCKET = "/var/run/ubus/ubus.sock"
FILES = os.path.join(source_dir(), "packaging", "openwrt", "diagnosticsd", "files")
WEB_ROOT = os.path.join(FILES, "www")
HERE = os.path.dirname(os.path.abspath(__file__))

# The logins of the recorded exchanges with the router (rpc-vectors.json),
# all with one password: "webdiag" holds the packaged access group,
# "webother" a group of its own (its session and one file, no diagnostics),
# "webcheck" the packaged group and the test object's.
PASSWORD = "webpass"
ACCOUNTS = {
    "webdiag": {"password": PASSWORD, "read": ["diagnosticsd"], "write": []},
    "webother": {"password": PASSWORD, "read": ["web-other"], "write": []},
    "webcheck": {"password": PASSWORD, "read": ["diagnosticsd", "webcheck"], "write": []},
}


TRACE_ALIASES = ("slow", "silent", "again", "elsewhere", "phone", "gap", "layout", "hop")


@contextlib.contextmanager
def chain():
    """a — r1 — r2 — s, with the broker and the daemon in a's sandbox.
    Yields (sandbox, {name: host})."""
    with Topology() as topo:
        a = topo.add_host("a")
        r1, r2 = topo.add_router("r1"), topo.add_router("r2")
        s = topo.add_host("s")
        topo.add_link(a, r1, "198.51.100.0/30")
        topo.add_link(r1, r2, "198.51.100.4/30")
        topo.add_link(r2, s, "198.51.100.8/30")
        topo.add_routes()
        for h in (a, r1, r2, s):
            h.run(["sysctl", "-qw", "net.ipv4.icmp_ratemask=0"])
        # The daemon keeps one trace per host name: tests that each need a
        # trace of their own name the destination differently.
        a.set_hosts({"r1.test": r1.addrs4[0], "r2.test": r2.addrs4[0], "s.test": s.addr4,
                     **{f"{alias}.test": s.addr4 for alias in TRACE_ALIASES}})
        with daemon_on(a) as sb:
            yield sb, {"a": a, "r1": r1, "r2": r2, "s": s}


def acl_dir(into):
    """The packaged rpcd ACL beside the groups of the test set-up: the
    session service's own for pages that have not logged in, and those of
    the other accounts."""
    os.makedirs(into, exist_ok=True)
    shutil.copy(os.path.join(FILES, "diagnosticsd.rpcd.json"), os.path.join(into, "diagnosticsd.json"))
    for name in os.listdir(os.path.join(HERE, "acl")):
        shutil.copy(os.path.join(HERE, "acl", name), os.path.join(into, name))
    return into


@contextlib.contextmanager
def bridge_on(sb, workdir, call_timeout=60, **kwargs):
    """kwargs: the Bridge's sessions (another front end's) or clock."""
    b = Bridge(WEB_ROOT, acl_dir(os.path.join(workdir, "acl")), ACCOUNTS,
               ubus=require(binary("ubus")), subscriber=require(driver("bus_subscriber")),
               socket=sb.path(UBUS_SOCKET), call_timeout=call_timeout, **kwargs)
    with b:
        yield b


# ---- the browser ----------------------------------------------------------------

def _chromium():
    return os.environ.get("DIAG_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")


def browser_unavailable():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed (scripts/install-deps.sh installs it)"
    if not _chromium():
        return "chromium is not installed (scripts/install-deps.sh installs it)"
    if not (os.environ.get("DIAG_CHROMEDRIVER") or shutil.which("chromedriver")):
        return "chromedriver is not installed (package chromium-driver)"
    return None


@contextlib.contextmanager
def chromium(profile_dir):
    """Headless Chromium that reaches nothing but loopback."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = _chromium()
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-default-browser-check", "--no-proxy-server",
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                 f"--user-data-dir={profile_dir}", "--window-size=1000,1400"):
        options.add_argument(flag)
    # Chromium refuses to start as root with its sandbox; users never run it so.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    service = Service(executable_path=os.environ.get("DIAG_CHROMEDRIVER") or shutil.which("chromedriver"))
    browser = webdriver.Chrome(service=service, options=options)
    try:
        yield browser
    finally:
        browser.quit()


def artifact_dir():
    d = os.path.join(build_dir(), "test-artifacts", "web")
    os.makedirs(d, exist_ok=True)
    return d


# Records, in the order they first appear, each probe and hop row, each
# result and each state text a card shows, so a test can tell what was on
# the page before what.
_ORDER_LOG = """
window.__order = [];
window.__states = {};
const noted = new WeakSet();
const note = (node, key) => { if (!noted.has(node)) { noted.add(node); window.__order.push(key); } };
const look = () => {
  for (const r of document.querySelectorAll('#ping-runs tr.probe')) note(r, 'probe ' + r.dataset.seq);
  for (const s of document.querySelectorAll('#ping-runs .summary')) if (!s.hidden && s.textContent) note(s, 'summary');
  for (const r of document.querySelectorAll('#trace-runs tr.hop')) note(r, 'hop ' + r.dataset.hop);
  for (const c of document.querySelectorAll('.run')) {
    const seen = window.__states[c.dataset.run] = window.__states[c.dataset.run] || [];
    const text = c.querySelector('.state').textContent;
    if (seen[seen.length - 1] !== text) seen.push(text);
    if (c.dataset.phase === 'done' && !seen.done) { seen.done = true; window.__order.push('final ' + c.dataset.run); }
  }
};
look();
new MutationObserver(look).observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});
"""

# One card as the page shows it; kind "ping" or "trace", newest first.
_CARDS = """
return [...document.querySelectorAll('#' + arguments[0] + '-runs .run')].map(c => {
  const titled = (cell) => { const t = cell.querySelector('[title]'); return t ? t.title : ''; };
  const visible = (e) => !!e && e.getClientRects().length > 0;
  return {
    key: c.dataset.run, phase: c.dataset.phase, open: c.open,
    title: c.querySelector('.title').textContent,
    state: c.querySelector('.state').textContent, tone: c.querySelector('.state').className.replace('state', '').trim(),
    rows: [...c.querySelectorAll('tbody tr')].map(r => ({
      key: r.dataset.seq || r.dataset.hop, cls: r.className,
      cells: [...r.cells].map(x => x.textContent), titles: [...r.cells].map(titled),
      bar: r.querySelector('.bar') ? (r.querySelector('.bar').classList.contains('none') ? 'none'
                                      : r.querySelector('.bar').style.width) : null})),
    table: visible(c.querySelector('table')),
    summary: visible(c.querySelector('.summary')) ? c.querySelector('.summary').textContent : '',
    sentence: c.querySelector('.sentence').textContent,
    note: c.querySelector('.note').textContent,
    actions: [...c.querySelectorAll('.actions button')].map(b => b.textContent),
    bars: c.querySelectorAll('.chart rect').length,
  };
});
"""


class Page:
    def __init__(self, browser, bridge):
        self.b, self.bridge = browser, bridge

    def open(self):
        self.b.get(self.bridge.url + "/diagnostics/")
        self.wait(lambda: self.visible("login") or self.visible("tools"))
        self.b.execute_script(_ORDER_LOG)
        return self

    def order(self):
        return self.b.execute_script("return window.__order.slice()")

    def states(self, key):
        """Every state text the card showed, in order."""
        return self.b.execute_script("return (window.__states[arguments[0]] || []).slice()", key)

    # ---- looking
    def el(self, id_):
        from selenium.webdriver.common.by import By
        return self.b.find_element(By.ID, id_)

    def visible(self, id_):
        return self.b.execute_script(
            "const e = document.getElementById(arguments[0]); return !!e && e.getClientRects().length > 0;", id_)

    def text(self, id_):
        return self.b.execute_script("return document.getElementById(arguments[0]).textContent", id_)

    def banner(self):
        return self.text("banner-text") if self.visible("banner") else ""

    def wait(self, predicate, timeout=30, what=None):
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            return WebDriverWait(self.b, timeout, poll_frequency=0.05).until(lambda _: predicate())
        except Exception as e:
            raise AssertionError(f"waited {timeout}s for {what or predicate}: banner={self.banner()!r} "
                                 f"live={self.text('live')!r} ping={self.cards('ping')[:1]} "
                                 f"trace={self.cards('trace')[:1]}") from e

    def live(self):
        return self.b.execute_script("return document.getElementById('live').classList.contains('up')")

    def cards(self, kind):
        return self.b.execute_script(_CARDS, kind)

    def card(self, kind):
        """The newest card of the kind, or None."""
        cards = self.cards(kind)
        return cards[0] if cards else None

    def finished(self, kind):
        """The newest card once its run is done, else None."""
        c = self.card(kind)
        return c if c and c["phase"] == "done" else None

    def wait_phase(self, kind, phases, timeout=60):
        return self.wait(lambda: (c := self.card(kind)) and c["phase"] in phases and c, timeout=timeout,
                         what=f"a {kind} card in {phases}")

    def session_id(self):
        return self.b.execute_script(
            "return JSON.parse(sessionStorage.getItem('diagnostics.session') || '{}').sid || null")

    def shoot(self, name, id_=None):
        """A screenshot of the window, or of one element, to the build's artifacts."""
        path = os.path.join(artifact_dir(), name + ".png")
        if id_:
            self.el(id_).screenshot(path)
        else:
            self.b.save_screenshot(path)
        return path

    # ---- doing (through the keyboard where a user would type)
    def fill(self, id_, value):
        e = self.el(id_)
        e.clear()
        e.send_keys(str(value))

    def login(self, user, password):
        from selenium.webdriver.common.keys import Keys
        self.fill("username", user)
        self.fill("password", password)
        self.el("password").send_keys(Keys.ENTER)

    def logged_in(self, user="webdiag", password=PASSWORD):
        self.login(user, password)
        self.wait(lambda: self.visible("tools") and self.live(), what="logged in with live updates")

    def start_ping(self, host, count=3, size=56):
        self.fill("ping-host", host)
        self.fill("ping-count", count)
        self.fill("ping-size", size)
        self.el("ping-start").click()

    def start_trace(self, host, timeout=2):
        self.fill("trace-host", host)
        self.fill("trace-timeout", timeout)
        self.el("trace-start").click()


def skip_without_browser():
    reason = browser_unavailable()
    if reason:
        pytest.skip(reason)
