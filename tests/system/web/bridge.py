"""A stand-in for the router's web server and its session daemon, for tests
of the diagnostics page on machines without either. It serves the page's
files and forwards the page's bus traffic to the bundled broker, and it
speaks the same HTTP interface for what the page uses.

What it reproduces, so that it can be checked against uhttpd with its ubus
module and rpcd:

POST /ubus, JSON-RPC 2.0 (one request, or an array of them answered by an array)
  {"jsonrpc":"2.0","id":ID,"method":"call","params":[SID, OBJECT, METHOD, {ARGS}]}
    -> {"jsonrpc":"2.0","id":ID,"result":[STATUS]} or [STATUS, {DATA}]
       STATUS is the bus status code of the call (0 ok, 2 invalid argument, ...).
       ARGS gets "ubus_rpc_session": SID added, as uhttpd adds it.
  {"jsonrpc":"2.0","id":ID,"method":"list","params":[PATTERN...]}
    -> no patterns: {"result":[NAME...]}; with patterns:
       {"result":{NAME:{METHOD:{ARG:TYPE}}}}, TYPE as `ubus -v list` names it.
       Listing needs no session.
  Errors, {"jsonrpc":"2.0","id":ID,"error":{"code":C,"message":M}}:
    -32700 "Parse error"           the body is not JSON
    -32600 "Invalid request"       not a JSON-RPC 2.0 request object
    -32601 "Method not found"      a JSON-RPC method other than call/list
    -32602 "Invalid parameters"    call params not [string, string, string, object]
    -32000 "Object not found"      the bus has no such object
    -32002 "Access denied"         no such session (never created, expired,
                                   destroyed) or its ACL lacks OBJECT METHOD;
                                   both look the same, as they do in uhttpd
    -32003 "ubus request timed out" the call took longer than the call limit
                                   (uhttpd's script time-out, 60 s by default)

The "session" object (rpcd's), answered here instead of on the bus:
  login {username, password, timeout?} with the anonymous session
    "00000000000000000000000000000000": [0, {"ubus_rpc_session", "timeout",
    "expires", "acls":{"ubus":{...}}, "data":{"username"}}]; a wrong name or
    password: [6] (permission denied).
  access {scope?, object, function}: [0, {"access": true|false}] for the
    caller's own session.
  destroy: [0]; the caller's session is gone afterwards.
  A session expires after "timeout" seconds (300 by default) without use;
  every request that names it, including a refused one, restarts that time.

ACLs, as rpcd reads them: every *.json file of the ACL directory holds groups
  {GROUP: {"description", "read": {"ubus": {OBJECT: [METHOD...]}}, "write": {...}}}.
  An account {"password", "read": [GROUP pattern...], "write": [...]} gets the
  "read" grants of each group its read list matches (shell wildcards) and the
  "write" grants of each its write list matches. The anonymous session has
  the group "unauthenticated". Object and method names in grants may be
  wildcards. Passwords are plain text here (rpcd takes crypt hashes).

GET /ubus/subscribe/OBJECT with "Authorization: Bearer SID"
  -> 200, Content-Type text/event-stream, once the subscription stands; one
     "event: TYPE\\ndata: JSON\\n\\n" per notification of OBJECT. The stream
     ends when the object leaves the bus.
  A missing or unknown session, or an ACL without ":subscribe" on OBJECT:
     403 {"code":-13,"message":"Permission denied"}; no such object:
     404 {"code":-32000,"message":"Object not found"}.

Anything else under GET is a file below the web root ("/" redirects to
"/diagnostics/"; a directory serves its index.html).
"""
import argparse
import fnmatch
import http.server
import json
import mimetypes
import os
import posixpath
import re
import secrets
import select
import subprocess
import sys
import threading
import time
import urllib.parse

ANONYMOUS = "0" * 32
DEFAULT_SESSION_TIMEOUT = 300

STATUS_PERMISSION_DENIED = 6
STATUS_TIMEOUT = 7

ERRORS = {
    "parse": (-32700, "Parse error"),
    "request": (-32600, "Invalid request"),
    "method": (-32601, "Method not found"),
    "params": (-32602, "Invalid parameters"),
    "object": (-32000, "Object not found"),
    "access": (-32002, "Access denied"),
    "timeout": (-32003, "ubus request timed out"),
}


def load_acl_groups(directory):
    groups = {}
    for name in sorted(os.listdir(directory)):
        if name.endswith(".json"):
            with open(os.path.join(directory, name)) as f:
                groups.update(json.load(f))
    return groups


def grants_for(groups, read_patterns, write_patterns):
    """{object: [method...]} of the groups the patterns select."""
    ubus = {}
    for group, body in groups.items():
        for scope, patterns in (("read", read_patterns), ("write", write_patterns)):
            if any(fnmatch.fnmatchcase(group, p) for p in patterns):
                for obj, methods in body.get(scope, {}).get("ubus", {}).items():
                    merged = ubus.setdefault(obj, [])
                    merged.extend(m for m in methods if m not in merged)
    return ubus


def allowed(ubus_grants, obj, method):
    return any(fnmatch.fnmatchcase(obj, o) and any(fnmatch.fnmatchcase(method, m) for m in methods)
               for o, methods in ubus_grants.items())


class Session:
    def __init__(self, sid, username, grants, timeout):
        self.sid, self.username, self.grants, self.timeout = sid, username, grants, timeout
        self.deadline = time.monotonic() + timeout

    def touch(self):
        self.deadline = time.monotonic() + self.timeout

    def expired(self):
        return time.monotonic() >= self.deadline


class Sessions:
    def __init__(self, groups, accounts):
        self.groups, self.accounts = groups, accounts
        self._lock = threading.Lock()
        self._by_id = {}
        anonymous = Session(ANONYMOUS, None, grants_for(groups, ["unauthenticated"], ["unauthenticated"]),
                            float("inf"))
        self._anonymous = anonymous

    def get(self, sid):
        """The live session with this id (its idle time restarted), or None."""
        if sid == ANONYMOUS:
            return self._anonymous
        with self._lock:
            s = self._by_id.get(sid)
            if s is None:
                return None
            if s.expired():
                del self._by_id[sid]
                return None
            s.touch()
            return s

    def login(self, username, password, timeout):
        account = self.accounts.get(username)
        if account is None or not secrets.compare_digest(str(account.get("password", "")), password):
            return None
        grants = grants_for(self.groups, account.get("read", []), account.get("write", []))
        s = Session(secrets.token_hex(16), username, grants, timeout)
        with self._lock:
            self._by_id[s.sid] = s
        return s

    def destroy(self, sid):
        with self._lock:
            self._by_id.pop(sid, None)


class Bus:
    """The bundled broker through its CLI and the test subscriber."""

    def __init__(self, ubus, subscriber, socket, call_timeout):
        self.ubus, self.subscriber, self.socket = ubus, subscriber, socket
        self.call_timeout = call_timeout

    def _cli(self, *args, timeout):
        return subprocess.run([self.ubus, "-s", self.socket, *args], capture_output=True, text=True,
                              timeout=timeout)

    def call(self, obj, method, args):
        """(status, data or None); status None when the object is missing."""
        if self._cli("-S", "list", obj, timeout=10).returncode != 0:
            return None, None
        try:
            r = self._cli("-S", "-t", str(self.call_timeout), "call", obj, method, json.dumps(args),
                          timeout=self.call_timeout + 10)
        except subprocess.TimeoutExpired:
            return STATUS_TIMEOUT, None
        text = r.stdout.strip()
        return r.returncode, (json.loads(text) if text else None)

    def list(self, patterns):
        r = self._cli("-v", "list", *patterns, timeout=10)
        objects, current = {}, None
        for line in r.stdout.splitlines():
            head = re.match(r"^'(.*)' @[0-9a-f]+$", line)
            if head:
                current = objects.setdefault(head.group(1), {})
            elif current is not None and line.startswith("\t"):
                current.update(json.loads("{" + line.strip() + "}"))
        return objects

    def names(self):
        r = self._cli("list", timeout=10)
        return r.stdout.split()

    def subscribe(self, obj):
        """A subscriber process that has printed "ready", or None when the
        object cannot be followed."""
        p = subprocess.Popen([self.subscriber, "-s", self.socket, obj], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        line = p.stdout.readline()
        if line.strip() != b"ready":
            p.kill()
            p.wait()
            return None
        return p


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "diag-bridge"
    bridge = None   # set per server

    def log_message(self, fmt, *args):
        self.bridge.log("%s %s" % (self.address_string(), fmt % args))

    # ---- helpers
    def _send(self, code, body, ctype="application/json", extra=()):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    # ---- JSON-RPC
    def do_POST(self):
        if self.path != "/ubus":
            return self._send(404, json.dumps({"error": "not found"}))
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw)
        except ValueError:
            return self._send(200, json.dumps(_error(None, "parse")))
        if isinstance(body, list):
            answer = [self.bridge.rpc(item) for item in body]
        else:
            answer = self.bridge.rpc(body)
        self._send(200, json.dumps(answer))

    # ---- server-sent events and files
    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/ubus/subscribe/"):
            return self._subscribe(urllib.parse.unquote(path[len("/ubus/subscribe/"):]))
        return self._file(path)

    def _subscribe(self, obj):
        auth = self.headers.get("Authorization", "")
        sid = auth[len("Bearer "):].strip() if auth.startswith("Bearer ") else None
        session = self.bridge.sessions.get(sid) if sid else None
        if session is None or not allowed(session.grants, obj, ":subscribe"):
            return self._send(403, json.dumps({"code": -13, "message": "Permission denied"}))
        proc = self.bridge.bus.subscribe(obj)
        if proc is None:
            return self._send(404, json.dumps({"code": -32000, "message": "Object not found"}))
        self.bridge.track(proc)
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            self.wfile.flush()
            self._pump(proc)
        except OSError:
            pass
        finally:
            self.bridge.untrack(proc)
            self.close_connection = True

    def _pump(self, proc):
        """Notification lines to events until the page goes away, the object
        leaves the bus or the bridge closes."""
        out = proc.stdout.fileno()
        client = self.connection
        pending = b""
        while not self.bridge.closing:
            ready, _, _ = select.select([out, client], [], [], 0.5)
            if client in ready and not client.recv(1, 0x40):   # MSG_DONTWAIT; b"" is EOF
                return
            if out not in ready:
                continue
            chunk = os.read(out, 65536)
            if not chunk:
                return
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                parts = line.decode(errors="replace").split(" ", 4)
                if parts[0] == "removed":
                    return
                if parts[0] == "notify" and len(parts) == 5:
                    self.wfile.write(f"event: {parts[1]}\ndata: {parts[4]}\n\n".encode())
                    self.wfile.flush()

    def _file(self, path):
        if path == "/":
            return self._send(302, "", "text/plain", [("Location", "/diagnostics/")])
        rel = posixpath.normpath(urllib.parse.unquote(path)).lstrip("/")
        if rel.startswith("..") or "\0" in rel:
            return self._send(404, "not found", "text/plain")
        full = os.path.join(self.bridge.www, rel)
        if os.path.isdir(full):
            if not path.endswith("/"):
                return self._send(301, "", "text/plain", [("Location", path + "/")])
            full = os.path.join(full, "index.html")
        try:
            with open(full, "rb") as f:
                data = f.read()
        except OSError:
            return self._send(404, "not found", "text/plain")
        ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
        if ctype.startswith("text/") or ctype.endswith("javascript"):
            ctype += "; charset=utf-8"
        self._send(200, data, ctype)

    def do_HEAD(self):
        self._file(urllib.parse.urlsplit(self.path).path)


def _error(rid, kind):
    code, message = ERRORS[kind]
    return {"jsonrpc": "2.0", "id": rid, "error": {"code": code, "message": message}}


def _result(rid, status, data=None):
    return {"jsonrpc": "2.0", "id": rid, "result": [status] if data is None else [status, data]}


class Bridge:
    def __init__(self, www, acl_dir, accounts, ubus, subscriber, socket, call_timeout=60,
                 host="127.0.0.1", port=0, log=None):
        self.www = os.path.abspath(www)
        self.sessions = Sessions(load_acl_groups(acl_dir), accounts)
        self.bus = Bus(ubus, subscriber, socket, call_timeout)
        self.closing = False
        self._log = log
        self._procs = set()
        self._lock = threading.Lock()
        handler = type("BoundHandler", (Handler,), {"bridge": self})
        self.server = http.server.ThreadingHTTPServer((host, port), handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://{host}:{self.port}"
        self._thread = None

    def log(self, text):
        if self._log:
            self._log(text)

    def start(self):
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def close(self):
        self.closing = True
        self.server.shutdown()
        self.server.server_close()
        with self._lock:
            procs = list(self._procs)
        for p in procs:
            p.kill()
            p.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def track(self, proc):
        with self._lock:
            self._procs.add(proc)

    def subscribers(self):
        """The subscriber processes of the streams open now."""
        with self._lock:
            return [p for p in self._procs if p.poll() is None]

    def drop_streams(self):
        """Ends every open stream as a lost bus connection would."""
        for p in self.subscribers():
            p.kill()

    def untrack(self, proc):
        with self._lock:
            self._procs.discard(proc)
        if proc.poll() is None:
            proc.kill()
        proc.wait()

    # ---- JSON-RPC dispatch
    def rpc(self, req):
        if not isinstance(req, dict) or req.get("jsonrpc") != "2.0" or not isinstance(req.get("method"), str):
            return _error(req.get("id") if isinstance(req, dict) else None, "request")
        rid, params = req.get("id"), req.get("params", [])
        if not isinstance(params, list):
            return _error(rid, "params")
        if req["method"] == "list":
            if not all(isinstance(p, str) for p in params):
                return _error(rid, "params")
            if not params:
                return {"jsonrpc": "2.0", "id": rid, "result": self.bus.names()}
            return {"jsonrpc": "2.0", "id": rid, "result": self.bus.list(params)}
        if req["method"] != "call":
            return _error(rid, "method")
        if len(params) != 4 or not all(isinstance(p, str) for p in params[:3]) or not isinstance(params[3], dict):
            return _error(rid, "params")
        sid, obj, method, args = params
        session = self.sessions.get(sid)
        if session is None or not allowed(session.grants, obj, method):
            return _error(rid, "access")
        if obj == "session":
            return self._session(rid, session, method, args)
        args = dict(args, ubus_rpc_session=sid)
        status, data = self.bus.call(obj, method, args)
        if status is None:
            return _error(rid, "object")
        if status == STATUS_TIMEOUT:
            return _error(rid, "timeout")
        return _result(rid, status, data)

    def _session(self, rid, session, method, args):
        if method == "login":
            timeout = args.get("timeout", DEFAULT_SESSION_TIMEOUT)
            if not isinstance(args.get("username"), str) or not isinstance(args.get("password"), str) \
                    or not isinstance(timeout, int) or timeout <= 0:
                return _result(rid, 2)
            s = self.sessions.login(args["username"], args["password"], timeout)
            if s is None:
                return _result(rid, STATUS_PERMISSION_DENIED)
            return _result(rid, 0, {"ubus_rpc_session": s.sid, "timeout": s.timeout, "expires": s.timeout,
                                    "acls": {"ubus": s.grants}, "data": {"username": s.username}})
        if method == "access":
            obj, fun = args.get("object"), args.get("function")
            if args.get("scope", "ubus") != "ubus" or not isinstance(obj, str) or not isinstance(fun, str):
                return _result(rid, 2)
            return _result(rid, 0, {"access": allowed(session.grants, obj, fun)})
        if method == "destroy":
            if session.sid == ANONYMOUS:
                return _result(rid, STATUS_PERMISSION_DENIED)
            self.sessions.destroy(session.sid)
            return _result(rid, 0)
        return _result(rid, 3)   # method not found


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--www", required=True, help="web root (holds diagnostics/)")
    ap.add_argument("--acl-dir", required=True, help="directory of rpcd-style ACL files")
    ap.add_argument("--accounts", required=True, help="JSON file {user: {password, read, write}}")
    ap.add_argument("--ubus", required=True, help="the bundled ubus CLI")
    ap.add_argument("--subscriber", required=True, help="the bus_subscriber test driver")
    ap.add_argument("--socket", default="/var/run/ubus/ubus.sock")
    ap.add_argument("--call-timeout", type=int, default=60)
    ap.add_argument("--port", type=int, default=0)
    a = ap.parse_args(argv)
    with open(a.accounts) as f:
        accounts = json.load(f)
    bridge = Bridge(a.www, a.acl_dir, accounts, a.ubus, a.subscriber, a.socket, a.call_timeout,
                    port=a.port, log=lambda t: print(t, file=sys.stderr, flush=True))
    print(f"listening {bridge.url}/diagnostics/", flush=True)
    try:
        bridge.server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        bridge.close()


if __name__ == "__main__":
    main()
