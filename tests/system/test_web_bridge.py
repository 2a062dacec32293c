"""The bridge that stands in for the router's web server in the page tests,
against the real broker and daemon on the 3-hop chain. web/rpc-vectors.json
holds 66 exchanges recorded with the router's own uhttpd, rpcd and ubusd
(the set-up: web/support.py's accounts, web/acl/, and the object "webcheck"
of drivers/bus/bus_webcheck.cpp); the bridge must give each the recorded
HTTP status, Content-Type and answer, up to session ids. Its event stream
and its files come after.

The records are of the set-up as it was then: the packaged access group
granted the status-file object alone, and the daemon had no second object.
The replay runs with that group, read back from the recorded login, and
leaves the object "diagnosticsd.tr181" out of the bus's names; the rest of
the file runs with the group as it is packaged now."""
import contextlib
import html.parser
import http.client
import json
import os
import re
import signal
import socket
import subprocess

import pytest

from harness.paths import driver, require
from web.support import PASSWORD, UBUS_SOCKET, WEB_ROOT, bridge_on, chain

ANONYMOUS = "0" * 32
HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = json.load(open(os.path.join(HERE, "web", "rpc-vectors.json")))
SID = re.compile(r"\b[0-9a-f]{32}\b")


class FakeClock:
    """The sessions' clock: the recorded idle times pass at once."""
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@contextlib.contextmanager
def webcheck_object(sb):
    """The recorded exchanges' test object on the sandbox's bus; it leaves
    the bus on SIGTERM, which stop() sends."""
    class Owner:
        proc = None

        def start(self):
            self.proc = subprocess.Popen([require(driver("bus_webcheck")), "-s", sb.path(UBUS_SOCKET)],
                                         stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            assert self.proc.stdout.readline().strip() == b"ready"

        def stop(self):
            if self.proc and self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                self.proc.wait(timeout=10)
    owner = Owner()
    owner.start()
    try:
        yield owner
    finally:
        if owner.proc.poll() is None:
            owner.proc.kill()
            owner.proc.wait()


def recorded_group():
    """The packaged access group as the recorded logins report it."""
    login = next(v for v in VECTORS if v["label"] == "login webdiag")
    ubus = login["answer"]["result"][1]["acls"]["ubus"]
    return json.dumps({"diagnosticsd": {"description": "as recorded", "read": {"ubus": ubus}}})


# What today's daemon has on the bus beyond the recorded one's.
NEWER_OBJECTS = {"diagnosticsd.tr181"}


@pytest.fixture(scope="module")
def net(tmp_path_factory):
    with chain() as (sb, hosts):
        clock = FakeClock()
        with bridge_on(sb, str(tmp_path_factory.mktemp("bridge")), clock=clock,
                       packaged_acl=recorded_group()) as bridge:
            yield sb, hosts, bridge, clock


@pytest.fixture(scope="module")
def packaged(net, tmp_path_factory):
    """A front end with the access group as packaged now."""
    with bridge_on(net[0], str(tmp_path_factory.mktemp("packaged"))) as bridge:
        yield bridge


def request(bridge, method, path, body=None, headers=None):
    """(status, content type, connection, response) without reading the body."""
    conn = http.client.HTTPConnection("127.0.0.1", bridge.port, timeout=60)
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    return r.status, r.getheader("Content-Type"), conn, r


def post(bridge, body):
    status, ctype, conn, r = request(bridge, "POST", "/ubus", body.encode(),
                                     {"Content-Type": "application/json"})
    text = r.read().decode()
    conn.close()
    return status, ctype, json.loads(text)


def login(bridge, user="webdiag"):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call",
                       "params": [ANONYMOUS, "session", "login", {"username": user, "password": PASSWORD}]})
    return post(bridge, body)[2]["result"][1]["ubus_rpc_session"]


# ---- the recorded exchanges --------------------------------------------------------

# Whose session each recorded stream names: the label of its login.
STREAM_SESSIONS = {
    "subscribe diagnosticsd, no Authorization": None,
    "subscribe diagnosticsd, unknown session": "f" * 32,
    "subscribe diagnosticsd, webother": "login webother",
    "subscribe diagnosticsd, webdiag": "login webdiag",
    "subscribe diagnosticsd, webdiag, 'bearer' lower case": "login webdiag",
    "subscribe nosuch, webdiag (not granted)": "login webdiag",
    "subscribe nosuch, webcheck (granted)": "login webcheck",
    "subscribe webcheck; notify; the object leaves": "login webcheck",
    "stream open while its session is destroyed": "login webcheck (to destroy while streaming)",
}
# Streams that were open before an earlier exchange, and what happened then.
OPENED_BEFORE = {
    "webcheck notify {n:1} (stream open)": "subscribe webcheck; notify; the object leaves",
    "destroy the streaming session": "stream open while its session is destroyed",
}
# Idle time that passed before an exchange, in seconds.
IDLE_BEFORE = {
    "ping 5 s after a 3 s session's last use": 5,
    "refused call 2.5 s in (file read)": 2.5,
    "ping 5 s in (2.5 s after the refused call)": 2.5,
}
# Exchanges with the second front end, whose call limit is 2 s.
SHORT_LIMIT = {"login webcheck at the 2 s front end", "webcheck slow 4000 ms, 2 s call limit"}


class Replay:
    def __init__(self, bridge, quick, clock, owner):
        self.bridge, self.quick, self.clock, self.owner = bridge, quick, clock, owner
        self.live = {}              # recorded session id -> this run's
        self.login_of = {}          # login label -> recorded session id
        self.streams = {}           # label -> (status, ctype, conn, response)
        self.mismatches = []

    def to_live(self, text):
        return SID.sub(lambda m: self.live.get(m.group(0), m.group(0)), text)

    def to_recorded(self, value):
        """A JSON value, or a stream's text, with this run's session ids
        replaced by the recorded ones."""
        back = {v: k for k, v in self.live.items()}
        text = value if isinstance(value, str) else json.dumps(value)
        text = SID.sub(lambda m: back.get(m.group(0), m.group(0)), text)
        return text if isinstance(value, str) else json.loads(text)

    def check(self, v, status, ctype, answer):
        got = {"status": status, "ctype": ctype, "answer": answer}
        want = {k: v[k] for k in ("status", "ctype", "answer")}
        if got != want:
            self.mismatches.append((v["label"], want, got))

    def run(self, v):
        label = self.clock_and_streams_before(v)
        if v["request"].startswith("POST "):
            self.post(v)
        else:
            self.stream(v)
        if label == "webcheck notify {n:1} (stream open)":
            self.owner.stop()

    def clock_and_streams_before(self, v):
        label = v["label"]
        self.clock.now += IDLE_BEFORE.get(label, 0)
        if label in OPENED_BEFORE:
            target = next(x for x in VECTORS if x["label"] == OPENED_BEFORE[label])
            self.streams[target["label"]] = self.open_stream(target)
        return label

    # POST /ubus BODY; a body the record abbreviates as "...(N bytes)" is
    # padded back to its length.
    def post(self, v):
        body = self.to_live(v["request"][len("POST /ubus "):])
        cut = re.fullmatch(r"(.*)\.\.\.\((\d+) bytes\)", body, re.S)
        if cut:
            head, total = cut.group(1), int(cut.group(2))
            body = head + '"' + "x" * (total - len(head) - len('""}]}')) + '"}]}'
            assert len(body) == total
        front = self.quick if v["label"] in SHORT_LIMIT else self.bridge
        status, ctype, answer = post(front, body)
        if v["label"] == "list, no params":
            answer["result"] = [name for name in answer["result"] if name not in NEWER_OBJECTS]
        self.learn_session(v, answer)
        self.check(v, status, ctype, self.to_recorded(answer))

    def learn_session(self, v, answer):
        try:
            recorded = v["answer"]["result"][1]["ubus_rpc_session"]
            live = answer["result"][1]["ubus_rpc_session"]
        except (KeyError, IndexError, TypeError):
            return
        self.live[recorded] = live
        self.login_of[v["label"]] = recorded

    # GET /ubus/subscribe/OBJECT (Bearer <sid>)
    def open_stream(self, v):
        m = re.fullmatch(r"GET (\S+) \((?:(Bearer|bearer) <sid>|no Authorization)\)", v["request"])
        who = STREAM_SESSIONS[v["label"]]
        headers = {}
        if m.group(2):
            sid = self.live.get(self.login_of.get(who), who)
            headers["Authorization"] = m.group(2) + " " + sid
        return request(self.bridge, "GET", m.group(1), headers=headers)

    def stream(self, v):
        status, ctype, conn, r = self.streams.pop(v["label"], None) or self.open_stream(v)
        try:
            if v["end"] == "open" and not v["answer"]:
                text = ""                  # headers only: the stream stands
            elif v["end"] == "open":
                text = read_events(r, v["answer"].count("\n\n"))
            else:
                text = r.read().decode()   # to its end
        finally:
            r.close()
            conn.close()
        if v["label"] == "subscribe webcheck; notify; the object leaves":
            self.owner.start()             # for the exchanges after it
        self.check(v, status, ctype, self.to_recorded(text))


def read_events(r, n):
    text = ""
    while text.count("\n\n") < n:
        line = r.readline().decode()
        assert line, "the stream ended"
        text += line
    return text


def test_every_recorded_exchange_is_answered_as_the_router_did(net, tmp_path):
    sb, _, bridge, clock = net
    with webcheck_object(sb) as owner, \
            bridge_on(sb, str(tmp_path), call_timeout=2, sessions=bridge.sessions,
                      packaged_acl=recorded_group()) as quick:
        replay = Replay(bridge, quick, clock, owner)
        for v in VECTORS:
            replay.run(v)
    assert not replay.mismatches, "\n".join(
        f"{label}:\n  router: {json.dumps(want)}\n  bridge: {json.dumps(got)}"
        for label, want, got in replay.mismatches)


# ---- the daemon's notifications on the stream ------------------------------------------

def open_stream(bridge, sid, obj="diagnosticsd.tr181"):
    status, ctype, conn, r = request(bridge, "GET", "/ubus/subscribe/" + obj,
                                     headers={"Authorization": "Bearer " + sid})
    assert (status, ctype) == (200, "text/event-stream")
    return conn, r


def next_event(r):
    block = []
    while True:
        line = r.readline().decode()
        assert line, "the stream ended"
        if line == "\n":
            break
        block.append(line.rstrip("\n"))
    fields = dict(line.split(": ", 1) for line in block)
    assert set(fields) == {"event", "data"}
    return fields["event"], json.loads(fields["data"])


def test_the_stream_carries_the_daemons_progress_then_its_result(net, packaged):
    hosts = net[1]
    sid = login(packaged)
    conn, stream = open_stream(packaged, sid)
    try:
        # the subscription stands once the headers are there; the ping's
        # answer, its result set, comes when its run has ended, after its
        # notifications
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call",
                           "params": [sid, "diagnosticsd.tr181", "IPPing", {"Host": "s.test", "NumberOfRepetitions": 2}]})
        status, result = post(packaged, body)[2]["result"]
        events = [next_event(stream) for _ in range(3)]
    finally:
        stream.close()
        conn.close()
    assert status == 0 and result["SuccessCount"] == 2
    assert [k for k, _ in events] == ["IPPing.probe", "IPPing.probe", "IPPing"]
    assert [e["Repetition"] for _, e in events[:2]] == [1, 2]
    # the page tells its run by the host before it knows the run's id
    assert {e["X_DIAGNOSTICSD_Host"] for _, e in events} == {"s.test"}
    assert {e["X_DIAGNOSTICSD_RunID"] for _, e in events} == {result["X_DIAGNOSTICSD_RunID"]}
    assert events[2][1] == result and result["X_DIAGNOSTICSD_HostAddress"] == hosts["s"].addr4


def test_a_page_that_goes_away_ends_its_subscriber(packaged):
    bridge = packaged
    conn, stream = open_stream(bridge, login(bridge))
    assert len(bridge.subscribers()) >= 1
    stream.close()
    conn.close()
    from daemon_support import wait_until
    assert wait_until(lambda: not bridge.subscribers(), timeout=10), bridge.subscribers()


def test_an_offline_front_end_cuts_its_connections_until_it_is_back(packaged):
    bridge = packaged
    conn, stream = open_stream(bridge, login(bridge))
    bridge.offline()
    try:
        assert stream.readline() == b""
        with pytest.raises((http.client.HTTPException, ConnectionError)):
            login(bridge)
    finally:
        bridge.online()
        stream.close()
        conn.close()
    assert login(bridge)


# ---- files ---------------------------------------------------------------------------

def get(bridge, path):
    s = socket.create_connection(("127.0.0.1", bridge.port), timeout=10)
    s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), head.decode(), body


@pytest.mark.parametrize("path, status", [
    ("/", 302), ("/diagnostics", 301), ("/diagnostics/", 200), ("/diagnostics/diagnostics.js", 200),
    ("/diagnostics/nosuch", 404), ("/../../etc/passwd", 404), ("/diagnostics/../../../etc/passwd", 404),
])
def test_files_come_from_the_web_root_only(net, path, status):
    bridge = net[2]
    got, head, body = get(bridge, path)
    assert got == status, head
    if path == "/diagnostics/":
        assert b"<title>Network diagnostics</title>" in body


class _Refs(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.refs = []

    def handle_starttag(self, tag, attrs):
        self.refs += [v for k, v in attrs if k in ("src", "href") and v]


def test_the_page_loads_nothing_from_elsewhere():
    page = os.path.join(WEB_ROOT, "diagnostics")
    refs = _Refs()
    refs.feed(open(os.path.join(page, "index.html")).read())
    assert sorted(refs.refs) == ["diagnostics.css", "diagnostics.js"]
    assert sorted(os.listdir(page)) == ["diagnostics.css", "diagnostics.js", "index.html"]
    for name in ("diagnostics.js", "diagnostics.css"):
        text = open(os.path.join(page, name)).read()
        # the SVG namespace is a name, not an address that is fetched
        assert re.findall(r"(?:https?:)?//[\w.-]+\.\w+", text.replace("http://www.w3.org/2000/svg", "")) == [], name
        assert "@import" not in text and "url(" not in text
