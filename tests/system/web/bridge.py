"""A stand-in for the router's web server (uhttpd with its ubus module) and
its session daemon (rpcd), for tests of the diagnostics page on machines
without either. It serves the page's files and forwards bus calls and
subscriptions to the bundled broker.

Its answers are those recorded from the real pair in
/work/shared/web/rpc-vectors.json, which tests/system/test_web_bridge.py
replays in full: same HTTP status, same Content-Type, same answer, except
for what differs from run to run there too:
  - session ids (32 hex digits, random per login), wherever they appear:
    login answers, the arguments a method receives, notification data;
  - "expires" counts down with the session's idle time (at login it equals
    "timeout").

POST /ubus, JSON-RPC 2.0 (one request, or an array of them answered by an
array in the same order; [] is answered by []). Every answer is HTTP 200,
Content-Type application/json.
  {"jsonrpc":"2.0","id":ID,"method":"call","params":[SID, OBJECT, METHOD, {ARGS}]}
    -> {"result":[STATUS]} or {"result":[STATUS, {DATA}]}, STATUS being the
       bus status of the call (0 ok, 2 invalid argument, 3 no such method, ...).
       ARGS reach the method with "ubus_rpc_session": SID added.
  {"jsonrpc":"2.0","id":ID,"method":"list"}           -> {"result":[NAME...]}
  {"jsonrpc":"2.0","id":ID,"method":"list","params":[]} -> {"result":{}}
  {"jsonrpc":"2.0","id":ID,"method":"list","params":[NAME...]}
    -> {"result":{NAME:{METHOD:{ARG:TYPE}}}}, TYPE "string", "number",
       "boolean", "array" or "object" (only the first two were recorded).
       Listing needs no session.
  Errors, {"jsonrpc":"2.0","id":ID,"error":{"code":C,"message":M}}, checked
  in this order:
    -32700 "Parse error"        every malformed request: not JSON, a body over
                                64 KiB, not an object, "jsonrpc" not "2.0", no
                                method, params that are not [string, string,
                                string, object]. ID is null when the body
                                could not be read as an object.
    -32601 "Method not found"   a JSON-RPC method other than call and list
    -32602 "Invalid parameters" ARGS already hold "ubus_rpc_session" (the
                                caller may not choose it)
    -32000 "Object not found"   no such object; looked up before the session,
                                so anyone, even the anonymous session, learns it
    -32002 "Access denied"      no such session (never made, expired, destroyed)
                                or its ACL lacks OBJECT METHOD: the same answer
    -32003 "ubus request timed out"  the call outlasted the call limit
  Where the records are silent, the order of the -32602 check against the
  object lookup is a guess.

rpcd's objects, answered here, not on the bus: "session" (below), and
"file", "rc", "uci", which are only listed and looked up: a granted call to
them answers status 8 (not supported), and listing them by name gives no
methods (their signatures were not recorded).

"session", as rpcd answers it:
  login {username, password, timeout?}: [0, {"ubus_rpc_session", "timeout",
    "expires", "acls", "data":{"username"}}]; a wrong name or password [6];
    no username or password [2]. A timeout that is not a positive whole
    number counts as absent (300 s; recorded for a string).
  access {scope?, object, function}: [0, {"access": true|false}] for the
    caller's session; scope "ubus" when absent.
  access {} (neither object nor function): [0, ACLS], the session's whole ACL
    as login reported it. Only one of the two given: [2] (not recorded).
  destroy: [0]; the session is gone afterwards, but a stream it opened keeps
    delivering.
  ACLS is {"access-group": {GROUP: ["read"|"write"...]}, "ubus": {OBJECT:
    [METHOD...]}, and any other scope the groups grant, e.g. "file": {PATH:
    [...]}}. A session expires after "timeout" seconds without use; every
    call that names it, also a refused one, restarts that time.

ACLs, as rpcd reads them: every *.json file of the ACL directory holds
  groups {GROUP: {"description", "read": {SCOPE: {NAME: [PERM...]}}, "write": ...}}.
  An account {"password", "read": [GROUP pattern...], "write": [...]} gets
  the "read" grants of each group its read list matches (shell wildcards)
  and the "write" grants of each its write list matches. The anonymous
  session "00000000000000000000000000000000" has the group
  "unauthenticated". Object and method names may be wildcards. Passwords are
  plain text here (rpcd takes crypt hashes).

GET /ubus/subscribe/OBJECT with "Authorization: Bearer SID" ("Bearer" in
any letter case). Every answer is HTTP 200:
  -> Content-Type text/event-stream once the subscription stands; one
     "event: TYPE\\ndata: JSON\\n\\n" per notification of OBJECT, JSON without
     blanks. The stream ends when the object leaves the bus.
  -> Content-Type application/json, body {"code":-13,"message":"Permission denied"}:
     no Authorization, an unknown session, or an ACL without OBJECT
     ":subscribe" (checked before the object is looked up);
     {"code":4,"message":"Not found"}: a granted object that is not on the bus.

Anything else under GET is a file below the web root ("/" redirects to
"/diagnostics/"; a directory serves its index.html).

For tests, beyond the router: drop_streams() ends every open stream as a
lost bus connection would; offline() makes the front end vanish as a
stopped uhttpd does (open connections cut, new ones closed unanswered) until
online(), offline(streams_only=True) the same for streams alone; the
sessions' clock may be a test's own.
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
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

ANONYMOUS = "0" * 32
DEFAULT_SESSION_TIMEOUT = 300
MAX_BODY = 64 * 1024

STATUS_INVALID_ARGUMENT = 2
STATUS_PERMISSION_DENIED = 6
STATUS_TIMEOUT = 7
STATUS_NOT_SUPPORTED = 8

RPCD_OBJECTS = ("file", "rc", "session", "uci")

ERRORS = {
    "parse": (-32700, "Parse error"),
    "method": (-32601, "Method not found"),
    "params": (-32602, "Invalid parameters"),
    "object": (-32000, "Object not found"),
    "access": (-32002, "Access denied"),
    "timeout": (-32003, "ubus request timed out"),
}

STREAM_DENIED = '{"code":-13,"message":"Permission denied"}'
STREAM_NOT_FOUND = '{"code":4,"message":"Not found"}'

# The bundled CLI's names for argument types, and the web server's.
SIGNATURE_TYPES = {"String": "string", "Integer": "number", "Boolean": "boolean", "Array": "array",
                   "Table": "object"}


def load_acl_groups(directory):
    groups = {}
    for name in sorted(os.listdir(directory)):
        if name.endswith(".json"):
            with open(os.path.join(directory, name)) as f:
                groups.update(json.load(f))
    return groups


def acls_for(groups, read_patterns, write_patterns):
    """The ACL rpcd reports for an account: {"access-group": ..., SCOPE: {NAME: [PERM...]}}."""
    acls = {"access-group": {}}
    for group, body in groups.items():
        for perm, patterns in (("read", read_patterns), ("write", write_patterns)):
            if not any(fnmatch.fnmatchcase(group, p) for p in patterns):
                continue
            acls["access-group"].setdefault(group, []).append(perm)
            for scope, grants in body.get(perm, {}).items():
                for name, perms in grants.items():
                    merged = acls.setdefault(scope, {}).setdefault(name, [])
                    merged.extend(p for p in perms if p not in merged)
    if not acls["access-group"]:
        del acls["access-group"]
    return acls


def allowed(acls, scope, name, perm):
    return any(fnmatch.fnmatchcase(name, n) and any(fnmatch.fnmatchcase(perm, p) for p in perms)
               for n, perms in acls.get(scope, {}).items())


class Session:
    def __init__(self, sid, username, acls, timeout, clock):
        self.sid, self.username, self.acls, self.timeout = sid, username, acls, timeout
        self._clock = clock
        self.deadline = clock() + timeout

    def touch(self):
        self.deadline = self._clock() + self.timeout

    def expired(self):
        return self._clock() >= self.deadline

    def expires(self):
        return max(0, int(round(self.deadline - self._clock())))


class Sessions:
    def __init__(self, groups, accounts, clock=time.monotonic):
        self.groups, self.accounts, self.clock = groups, accounts, clock
        self._lock = threading.Lock()
        self._by_id = {}
        self._anonymous = Session(ANONYMOUS, None, acls_for(groups, ["unauthenticated"], ["unauthenticated"]),
                                  float("inf"), clock)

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
        acls = acls_for(self.groups, account.get("read", []), account.get("write", []))
        s = Session(secrets.token_hex(16), username, acls, timeout, self.clock)
        with self._lock:
            self._by_id[s.sid] = s
        return s

    def destroy(self, sid):
        with self._lock:
            self._by_id.pop(sid, None)


class Bus:
    """The bundled broker through its CLI and the test subscriber."""

    def __init__(self, ubus, subscriber, socket_path, call_timeout):
        self.ubus, self.subscriber, self.socket = ubus, subscriber, socket_path
        self.call_timeout = call_timeout

    def _cli(self, *args, timeout):
        return subprocess.run([self.ubus, "-s", self.socket, *args], capture_output=True, text=True,
                              timeout=timeout)

    def exists(self, obj):
        return self._cli("-S", "list", obj, timeout=10).returncode == 0

    def call(self, obj, method, args):
        """(status, data or None)."""
        try:
            r = self._cli("-S", "-t", str(self.call_timeout), "call", obj, method, json.dumps(args),
                          timeout=self.call_timeout + 10)
        except subprocess.TimeoutExpired:
            return STATUS_TIMEOUT, None
        text = r.stdout.strip()
        return r.returncode, (json.loads(text) if text else None)

    def signatures(self, patterns):
        r = self._cli("-v", "list", *patterns, timeout=10)
        objects, current = {}, None
        for line in r.stdout.splitlines():
            head = re.match(r"^'(.*)' @[0-9a-f]+$", line)
            if head:
                current = objects.setdefault(head.group(1), {})
            elif current is not None and line.startswith("\t"):
                for method, sig in json.loads("{" + line.strip() + "}").items():
                    current[method] = {arg: SIGNATURE_TYPES.get(t, "unknown") for arg, t in sig.items()}
        return objects

    def names(self):
        return self._cli("list", timeout=10).stdout.split()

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

    def setup(self):
        super().setup()
        self.bridge.connections_add(self.connection)

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        self.bridge.connections_discard(self.connection)

    def handle_one_request(self):
        # A stopped front end answers nothing: the connection just closes.
        if self.bridge.is_offline:
            self.close_connection = True
            return
        try:
            super().handle_one_request()
        except OSError:
            self.close_connection = True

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
            return self._send(404, "not found", "text/plain")
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        body = None
        if length <= MAX_BODY:
            try:
                body = json.loads(raw)
            except ValueError:
                pass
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
        if self.bridge.streams_offline:
            self.close_connection = True    # closed unanswered
            return
        bearer = re.fullmatch(r"(?i:bearer)\s+(\S+)\s*", self.headers.get("Authorization", ""))
        session = self.bridge.sessions.get(bearer.group(1)) if bearer else None
        if session is None or not allowed(session.acls, "ubus", obj, ":subscribe"):
            return self._send(200, STREAM_DENIED)
        proc = self.bridge.bus.subscribe(obj)
        if proc is None:
            return self._send(200, STREAM_NOT_FOUND)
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
            if client in ready and not client.recv(1, socket.MSG_DONTWAIT):
                return   # b"" is the page's end of the connection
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


def _call_params(params):
    return (isinstance(params, list) and len(params) == 4 and all(isinstance(p, str) for p in params[:3])
            and isinstance(params[3], dict))


class Bridge:
    def __init__(self, www, acl_dir, accounts, ubus, subscriber, socket, call_timeout=60,
                 host="127.0.0.1", port=0, log=None, sessions=None, clock=time.monotonic):
        """sessions: another bridge's, for a second front end of the same
        session daemon (as two uhttpd instances share one rpcd)."""
        self.www = os.path.abspath(www)
        self.sessions = sessions or Sessions(load_acl_groups(acl_dir), accounts, clock)
        self.bus = Bus(ubus, subscriber, socket, call_timeout)
        self.closing = False
        self.is_offline = False
        self.streams_offline = False
        self._log = log
        self._procs = set()
        self._connections = set()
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

    # ---- what tests do to it
    def track(self, proc):
        with self._lock:
            self._procs.add(proc)

    def untrack(self, proc):
        with self._lock:
            self._procs.discard(proc)
        if proc.poll() is None:
            proc.kill()
        proc.wait()

    def subscribers(self):
        """The subscriber processes of the streams open now."""
        with self._lock:
            return [p for p in self._procs if p.poll() is None]

    def drop_streams(self):
        """Ends every open stream as a lost bus connection would."""
        for p in self.subscribers():
            p.kill()

    def connections_add(self, conn):
        with self._lock:
            self._connections.add(conn)

    def connections_discard(self, conn):
        with self._lock:
            self._connections.discard(conn)

    def offline(self, streams_only=False):
        """The front end stops: every open connection (streams and calls
        waiting for their answer) is cut, new ones close unanswered. The bus
        and what runs on it go on. With streams_only, only streams are cut
        and refused so; calls are answered as before."""
        self.streams_offline = True
        self.drop_streams()
        if streams_only:
            return
        self.is_offline = True
        with self._lock:
            conns = list(self._connections)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def online(self):
        self.is_offline = self.streams_offline = False

    # ---- JSON-RPC dispatch
    def rpc(self, req):
        if not isinstance(req, dict):
            return _error(None, "parse")
        rid = req.get("id")
        method = req.get("method")
        if req.get("jsonrpc") != "2.0" or not isinstance(method, str):
            return _error(rid, "parse")
        if method == "list":
            return self._list(rid, req)
        if method != "call":
            return _error(rid, "method")
        params = req.get("params")
        if not _call_params(params):
            return _error(rid, "parse")
        sid, obj, fn, args = params
        if "ubus_rpc_session" in args:
            return _error(rid, "params")
        if obj not in RPCD_OBJECTS and not self.bus.exists(obj):
            return _error(rid, "object")
        session = self.sessions.get(sid)
        if session is None or not allowed(session.acls, "ubus", obj, fn):
            return _error(rid, "access")
        if obj == "session":
            return self._session(rid, session, fn, args)
        if obj in RPCD_OBJECTS:
            return _result(rid, STATUS_NOT_SUPPORTED)
        status, data = self.bus.call(obj, fn, dict(args, ubus_rpc_session=sid))
        if status == STATUS_TIMEOUT:
            return _error(rid, "timeout")
        return _result(rid, status, data)

    def _list(self, rid, req):
        if "params" not in req:
            return {"jsonrpc": "2.0", "id": rid, "result": sorted(set(self.bus.names()) | set(RPCD_OBJECTS))}
        patterns = req["params"]
        if not isinstance(patterns, list) or not all(isinstance(p, str) for p in patterns):
            return _error(rid, "parse")
        found = self.bus.signatures(patterns) if patterns else {}
        for name in RPCD_OBJECTS:
            if any(fnmatch.fnmatchcase(name, p) for p in patterns):
                found[name] = {}
        return {"jsonrpc": "2.0", "id": rid, "result": found}

    def _session(self, rid, session, method, args):
        if method == "login":
            return self._login(rid, args)
        if method == "access":
            obj, fun = args.get("object"), args.get("function")
            if obj is None and fun is None:
                return _result(rid, 0, session.acls)
            scope = args.get("scope", "ubus")
            if not all(isinstance(v, str) for v in (scope, obj, fun)):
                return _result(rid, STATUS_INVALID_ARGUMENT)
            return _result(rid, 0, {"access": allowed(session.acls, scope, obj, fun)})
        if method == "destroy":
            if session.sid == ANONYMOUS:
                return _result(rid, STATUS_PERMISSION_DENIED)
            self.sessions.destroy(session.sid)
            return _result(rid, 0)
        return _result(rid, 3)   # no such method

    def _login(self, rid, args):
        user, password = args.get("username"), args.get("password")
        if not isinstance(user, str) or not isinstance(password, str):
            return _result(rid, STATUS_INVALID_ARGUMENT)
        timeout = args.get("timeout")
        if not isinstance(timeout, int) or isinstance(timeout, bool) or timeout <= 0:
            timeout = DEFAULT_SESSION_TIMEOUT
        s = self.sessions.login(user, password, timeout)
        if s is None:
            return _result(rid, STATUS_PERMISSION_DENIED)
        return _result(rid, 0, {"ubus_rpc_session": s.sid, "timeout": s.timeout, "expires": s.expires(),
                                "acls": s.acls, "data": {"username": s.username}})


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
