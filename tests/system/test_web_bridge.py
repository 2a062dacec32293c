"""The bridge that stands in for the router's web server in the page tests:
its JSON-RPC answers and refusals, its event stream and its files, against
the real broker and daemon on the 3-hop chain."""
import html.parser
import json
import os
import re
import socket
import urllib.error
import urllib.request

import pytest

from web.support import ACCOUNTS, WEB_ROOT, bridge_on, chain

ANONYMOUS = "0" * 32


@pytest.fixture(scope="module")
def net(tmp_path_factory):
    with chain() as (sb, hosts):
        with bridge_on(sb, str(tmp_path_factory.mktemp("bridge"))) as bridge:
            yield sb, hosts, bridge


def post(bridge, body, raw=False):
    data = body if raw else json.dumps(body).encode()
    req = urllib.request.Request(bridge.url + "/ubus", data=data, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=90) as r:
        return json.loads(r.read())


def rpc(bridge, method, params, rid=1):
    return post(bridge, {"jsonrpc": "2.0", "id": rid, "method": method, "params": params})


def login(bridge, user="admin"):
    r = rpc(bridge, "call", [ANONYMOUS, "session", "login",
                             {"username": user, "password": ACCOUNTS[user]["password"]}])
    return r["result"][1]["ubus_rpc_session"]


def error_code(answer):
    return answer.get("error", {}).get("code")


def test_login_gives_a_session_with_the_packaged_grants(net):
    _, _, bridge = net
    r = rpc(bridge, "call", [ANONYMOUS, "session", "login", {"username": "admin", "password": "admin-pass"}])
    status, data = r["result"]
    assert status == 0 and re.fullmatch(r"[0-9a-f]{32}", data["ubus_rpc_session"])
    assert data["timeout"] == 300 and data["data"] == {"username": "admin"}
    assert sorted(data["acls"]["ubus"]["diagnosticsd"]) == [":subscribe", "ping", "tracert"]


@pytest.mark.parametrize("who, obj, method, args, expected", [
    # rpcd answers a failed login with a status, not with a JSON-RPC error
    ("anonymous", "session", "login", {"username": "admin", "password": "wrong"}, {"result": [6]}),
    ("anonymous", "session", "login", {"username": "nobody", "password": "admin-pass"}, {"result": [6]}),
    ("unknown", "diagnosticsd", "ping", {"host": "127.0.0.1", "count": 1}, -32002),
    ("anonymous", "diagnosticsd", "ping", {"host": "127.0.0.1", "count": 1}, -32002),
    ("guest", "diagnosticsd", "ping", {"host": "127.0.0.1", "count": 1}, -32002),
    ("guest", "diagnosticsd", "tracert", {"host": "127.0.0.1"}, -32002),
    # outside the group: another method, another object
    ("admin", "diagnosticsd", "nosuch", {}, -32002),
    ("admin", "file", "read", {"path": "/tmp/diagnostics/ping_status_file"}, -32002),
    ("admin", "session", "login", {"username": "admin", "password": "admin-pass"}, -32002),
    # inside it, the daemon's own answers come through as statuses
    ("admin", "diagnosticsd", "ping", {"host": "127.0.0.1", "count": 1}, {"result": [0]}),
    ("admin", "diagnosticsd", "tracert", {"host": "two words"}, {"result": [2]}),
    ("admin", "session", "access", {"scope": "ubus", "object": "diagnosticsd", "function": "ping"},
     {"result": [0, {"access": True}]}),
    ("admin", "session", "access", {"scope": "ubus", "object": "file", "function": "read"},
     {"result": [0, {"access": False}]}),
])
def test_calls_are_answered_or_refused_as_the_session_service_would(net, who, obj, method, args, expected):
    _, _, bridge = net
    sid = {"anonymous": ANONYMOUS, "unknown": "f" * 32}.get(who) or login(bridge, who)
    answer = rpc(bridge, "call", [sid, obj, method, args], rid=7)
    assert answer["jsonrpc"] == "2.0" and answer["id"] == 7
    if isinstance(expected, int):
        assert answer["error"] == {"code": expected, "message": "Access denied"}
    else:
        assert answer == {"jsonrpc": "2.0", "id": 7, **expected}


@pytest.mark.parametrize("body, code", [
    (b"{not json", -32700),
    ({"jsonrpc": "1.0", "id": 1, "method": "call", "params": []}, -32600),
    ({"jsonrpc": "2.0", "id": 1, "method": "frobnicate", "params": []}, -32601),
    ({"jsonrpc": "2.0", "id": 1, "method": "call", "params": [ANONYMOUS, "session", "login"]}, -32602),
    ({"jsonrpc": "2.0", "id": 1, "method": "call", "params": [ANONYMOUS, "session", "login", "x"]}, -32602),
])
def test_malformed_requests_get_json_rpc_errors(net, body, code):
    _, _, bridge = net
    answer = post(bridge, body, raw=isinstance(body, bytes))
    assert error_code(answer) == code, answer


def test_a_destroyed_session_is_refused_afterwards(net):
    _, _, bridge = net
    sid = login(bridge)
    assert rpc(bridge, "call", [sid, "session", "destroy", {}])["result"] == [0]
    assert error_code(rpc(bridge, "call", [sid, "diagnosticsd", "ping", {"host": "127.0.0.1"}])) == -32002


def test_a_batch_is_answered_in_order(net):
    _, _, bridge = net
    sid = login(bridge)
    answer = post(bridge, [
        {"jsonrpc": "2.0", "id": 1, "method": "call", "params": [sid, "diagnosticsd", "tracert", {"host": "a b"}]},
        {"jsonrpc": "2.0", "id": 2, "method": "call", "params": ["f" * 32, "diagnosticsd", "ping", {}]},
    ])
    assert [a["id"] for a in answer] == [1, 2]
    assert answer[0]["result"] == [2] and error_code(answer[1]) == -32002


def test_list_names_the_objects_and_their_signatures(net):
    _, _, bridge = net
    assert "diagnosticsd" in rpc(bridge, "list", [])["result"]
    methods = rpc(bridge, "list", ["diagnosticsd"])["result"]["diagnosticsd"]
    assert set(methods) >= {"ping", "tracert"} and "host" in methods["ping"]


def test_a_call_that_outlasts_the_limit_is_a_timeout_error(net, tmp_path):
    sb, _, _ = net
    with bridge_on(sb, str(tmp_path), call_timeout=1) as quick:
        sid = login(quick)
        # three probes a second apart take longer than the one-second limit
        answer = rpc(quick, "call", [sid, "diagnosticsd", "ping",
                                     {"host": "127.0.0.1", "count": 3, "timeout": 1000000}])
    assert answer["error"] == {"code": -32003, "message": "ubus request timed out"}


# ---- the event stream -------------------------------------------------------------

def open_stream(bridge, headers):
    """(status, headers, file) of GET /ubus/subscribe/diagnosticsd."""
    req = urllib.request.Request(bridge.url + "/ubus/subscribe/diagnosticsd", headers=headers)
    try:
        r = urllib.request.urlopen(req, timeout=60)
        return r.status, r.headers, r
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e


@pytest.mark.parametrize("who", [None, "unknown", "guest"])
def test_the_stream_is_refused_without_a_session_that_may_subscribe(net, who):
    _, _, bridge = net
    headers = {}
    if who:
        headers["Authorization"] = "Bearer " + ("f" * 32 if who == "unknown" else login(bridge, who))
    status, _, body = open_stream(bridge, headers)
    assert status == 403
    assert json.loads(body.read()) == {"code": -13, "message": "Permission denied"}


def test_the_stream_carries_the_daemons_notifications_as_events(net):
    sb, hosts, bridge = net
    sid = login(bridge)
    status, headers, stream = open_stream(bridge, {"Authorization": "Bearer " + sid})
    assert status == 200 and headers["Content-Type"] == "text/event-stream"
    try:
        # the subscription stands once the headers are there
        answer = rpc(bridge, "call", [sid, "diagnosticsd", "ping", {"host": hosts["s"].addr4, "count": 2}])
        assert answer["result"] == [0]
        events = []
        # an earlier test's run may still be ending: only this host counts
        while not events or events[-1][0] != "ping" or events[-1][1]["Host"] != hosts["s"].addr4:
            block = []
            while True:
                line = stream.readline().decode()
                assert line, "the stream ended"
                if line == "\n":
                    break
                block.append(line.rstrip("\n"))
            fields = dict(l.split(": ", 1) for l in block)
            assert set(fields) == {"event", "data"}
            events.append((fields["event"], json.loads(fields["data"])))
    finally:
        stream.close()
    mine = [(k, e) for k, e in events if e.get("Host") == hosts["s"].addr4]
    assert mine[-1][1]["SuccessCount"] == 2
    # what comes before the summary is the run's own progress, if the daemon sends any
    assert all(k == "ping.probe" for k, _ in mine[:-1])


def test_a_page_that_goes_away_ends_its_subscriber(net):
    _, _, bridge = net
    sid = login(bridge)
    status, _, stream = open_stream(bridge, {"Authorization": "Bearer " + sid})
    assert status == 200
    assert len(bridge.subscribers()) >= 1
    stream.close()
    from daemon_support import wait_until
    assert wait_until(lambda: not bridge.subscribers(), timeout=10), bridge.subscribers()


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
    _, _, bridge = net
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
