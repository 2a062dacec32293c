"""What the page tests share: the 3-hop chain with the broker and the daemon,
the bridge in front of them, and headless Chromium driving the page."""
import contextlib
import json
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


@contextlib.contextmanager
def chain():
    """a — r1 — r2 — s on IPv4 and IPv6, with the broker and the daemon in
    a's sandbox. "s.test" has both families, "s4.test" IPv4 alone.
    Yields (sandbox, {name: host})."""
    with Topology() as topo:
        a = topo.add_host("a")
        r1, r2 = topo.add_router("r1"), topo.add_router("r2")
        s = topo.add_host("s")
        topo.add_link(a, r1, "198.51.100.0/30", "2001:db8:1::/64")
        topo.add_link(r1, r2, "198.51.100.4/30", "2001:db8:2::/64")
        topo.add_link(r2, s, "198.51.100.8/30", "2001:db8:3::/64")
        topo.add_routes()
        for h in (a, r1, r2, s):
            h.run(["sysctl", "-qw", "net.ipv4.icmp_ratemask=0"])
            h.run(["sysctl", "-qw", "net.ipv6.icmp.ratelimit=0"])
        a.set_hosts({"r1.test": [r1.addrs4[0], r1.addrs6[0]], "r2.test": [r2.addrs4[0], r2.addrs6[0]],
                     "s.test": [s.addr4, s.addr6], "s4.test": s.addr4})
        with daemon_on(a) as sb:
            yield sb, {"a": a, "r1": r1, "r2": r2, "s": s}


# Echo requests 2 and 4 of a run go unanswered (a ping's probe n has sequence n).
LOSE_TWO_OF_FIVE = """
table ip lose {
  chain input {
    type filter hook input priority 0;
    icmp type echo-request icmp sequence { 2, 4 } drop
  }
}
"""


def listed(sb, method):
    """Whether the daemon's object offers the method (the DNS lookup and the
    path monitor come with later daemons)."""
    r = sb.ubus("-v", "list", "diagnosticsd.tr181")
    return f'"{method}":' in r.stdout


def acl_dir(into, packaged=None):
    """The packaged rpcd ACL (or the text given for it) beside the groups of
    the test set-up: the session service's own for pages that have not
    logged in, and those of the other accounts."""
    os.makedirs(into, exist_ok=True)
    if packaged is None:
        shutil.copy(os.path.join(FILES, "diagnosticsd.rpcd.json"), os.path.join(into, "diagnosticsd.json"))
    else:
        with open(os.path.join(into, "diagnosticsd.json"), "w") as f:
            f.write(packaged)
    for name in os.listdir(os.path.join(HERE, "acl")):
        shutil.copy(os.path.join(HERE, "acl", name), os.path.join(into, name))
    return into


@contextlib.contextmanager
def bridge_on(sb, workdir, call_timeout=60, packaged_acl=None, **kwargs):
    """kwargs: the Bridge's sessions (another front end's) or clock."""
    b = Bridge(WEB_ROOT, acl_dir(os.path.join(workdir, "acl"), packaged_acl), ACCOUNTS,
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


# Records, in the order they first appear, each probe, hop, lookup and path
# row, each summary and each state text a card shows, so a test can tell
# what was on the page before what. Copied text and saved files are caught
# on their way out.
_ORDER_LOG = """
window.__order = [];
window.__states = {};
window.__copied = [];
window.__saved = [];
if (navigator.clipboard) navigator.clipboard.writeText = (t) => { window.__copied.push(t); return Promise.resolve(); };
const createObjectURL = URL.createObjectURL;
URL.createObjectURL = (blob) => { blob.text().then((t) => window.__saved.push(t)); return createObjectURL(blob); };
HTMLAnchorElement.prototype.click = function () { window.__savedNames = (window.__savedNames || []).concat(this.download); };
const noted = new WeakSet();
const note = (node, key) => { if (!noted.has(node)) { noted.add(node); window.__order.push(key); } };
const look = () => {
  for (const r of document.querySelectorAll('#ping-runs tr.probe')) note(r, 'probe ' + r.dataset.seq);
  for (const s of document.querySelectorAll('.run .summary')) if (!s.hidden && s.textContent) note(s, 'summary');
  for (const r of document.querySelectorAll('#trace-runs tr.hop')) note(r, 'hop ' + r.dataset.hop);
  for (const r of document.querySelectorAll('#lookup-runs tr.lookup')) note(r, 'lookup ' + r.dataset.seq);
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

# One card as the page shows it; newest first.
_CARDS = """
return [...document.querySelectorAll('#' + arguments[0] + '-runs .run')].map(c => {
  const titled = (cell) => { const t = cell.querySelector('[title]'); return t ? t.title : ''; };
  const visible = (e) => !!e && e.getClientRects().length > 0;
  return {
    key: c.dataset.run, phase: c.dataset.phase, open: c.open, run_id: Number(c.dataset.runId || 0),
    title: c.querySelector('.title').textContent,
    state: c.querySelector('.state').textContent, tone: c.querySelector('.state').className.replace('state', '').trim(),
    rows: [...c.querySelectorAll('tbody tr')].map(r => ({
      key: r.dataset.seq || r.dataset.hop, cls: r.className,
      cells: [...r.cells].map(x => x.textContent), titles: [...r.cells].map(titled),
      cell_classes: [...r.cells].map(x => x.className),
      spark: r.querySelector('svg.spark') ? r.querySelector('svg.spark').querySelectorAll('polyline, circle').length : null,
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

_CLICK = """
const c = document.querySelector('.run[data-run="' + arguments[0] + '"]');
const b = [...c.querySelectorAll('.actions button')].find(b => b.textContent === arguments[1]);
if (!b || b.disabled) return false;
b.click();
return true;
"""

# Each form's fields, in the page's order of arguments.
FORMS = {
    "ping": ("host", "proto", "count", "size", "wait", "dscp", "iface"),
    "trace": ("host", "proto", "tries", "hops", "wait", "iface"),
    "lookup": ("host", "server", "count", "iface"),
    "path": ("host", "proto", "probe", "cycles", "interval", "hops", "iface"),
}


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

    def copied(self):
        return self.b.execute_script("return window.__copied.slice()")

    def saved(self):
        return self.b.execute_script("return [window.__saved.slice(), window.__savedNames || []]")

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

    def card(self, kind, key=None):
        """The newest card of the kind (or the one with this key), or None."""
        cards = self.cards(kind)
        if key:
            cards = [c for c in cards if c["key"] == key]
        return cards[0] if cards else None

    def finished(self, kind, key=None):
        """The card once its run is done, else None."""
        c = self.card(kind, key)
        return c if c and c["phase"] == "done" else None

    def wait_done(self, kind, key=None, timeout=60):
        return self.wait(lambda: self.finished(kind, key), timeout=timeout, what=f"the {kind}'s result")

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
        if e.tag_name == "select":
            from selenium.webdriver.support.ui import Select
            Select(e).select_by_value(str(value))
            return
        e.clear()
        if value != "":
            e.send_keys(str(value))

    def login(self, user, password):
        from selenium.webdriver.common.keys import Keys
        self.fill("username", user)
        self.fill("password", password)
        self.el("password").send_keys(Keys.ENTER)

    def logged_in(self, user="webdiag", password=PASSWORD):
        self.login(user, password)
        self.wait(lambda: self.visible("tools") and self.live(), what="logged in with live updates")

    def start(self, kind, **fields):
        """Fills the kind's form (fields by FORMS name; the others keep what
        they hold) and starts the run; returns the new card's key."""
        before = {c["key"] for c in self.cards(kind)}
        for name, value in fields.items():
            assert name in FORMS[kind], name
            self.fill(f"{kind}-{name}", value)
        self.press(kind)
        new = self.wait(lambda: [c for c in self.cards(kind) if c["key"] not in before], timeout=15,
                        what=f"a new {kind} card")
        return new[0]["key"]

    def press(self, kind):
        """The start button of the kind's form, once it can be pressed (it
        rests a moment after each start)."""
        button = self.el(kind + "-start")
        self.wait(button.is_enabled, what=f"the {kind} button enabled")
        button.click()

    def click(self, key, label):
        """Presses the card's button with this label once it can be pressed."""
        self.wait(lambda: self.b.execute_script(_CLICK, key, label), what=f"the button {label!r} of {key}")


def skip_without_browser():
    reason = browser_unavailable()
    if reason:
        pytest.skip(reason)


# ---- the fixtures both page test files use -----------------------------------------

@pytest.fixture(scope="module")
def net():
    with chain() as (sb, hosts):
        yield sb, hosts


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    skip_without_browser()
    with chromium(str(tmp_path_factory.mktemp("chromium-profile"))) as b:
        yield b


_GOING = """
return [...document.querySelectorAll('.run')].filter(c => ['starting', 'running', 'stopping'].includes(c.dataset.phase))
  .map(c => Number(c.dataset.runId || 0)).filter(Boolean);
"""


@pytest.fixture
def page(net, browser, tmp_path, request):
    """The page in front of the chain, opened and not logged in. A test's
    runs still going at its end are canceled, its rules flushed."""
    sb, hosts = net
    timeout = getattr(request, "param", 60)
    with bridge_on(sb, str(tmp_path), call_timeout=timeout) as bridge:
        browser.set_window_size(1000, 1400)
        p = Page(browser, bridge).open()
        try:
            yield p
        finally:
            going = browser.execute_script(_GOING)
            browser.get("about:blank")   # closes the page's stream before the bridge goes
            for run_id in going:
                sb.ubus("call", "diagnosticsd.tr181", "Cancel", json.dumps({"RunID": run_id}))
            for h in hosts.values():
                h.run(["nft", "flush", "ruleset"])
