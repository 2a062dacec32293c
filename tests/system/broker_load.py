"""Load a local user puts on the broker, run inside a sandbox as that user:
`broker_load.py KIND SOCKET`. It prints one JSON line of what the user saw
once the load is over, keeps its connections until its standard input
closes, then leaves (closing them all at once).

KIND: "objects" (nameless objects by the thousand, then calls to an object
that does not exist), "subscriptions" (subscriptions of "diagnosticsd",
then pings without a pause, read while they run) or "patterns" (event
patterns of 2 KB)."""
import json
import os
import selectors
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "bus"))
import busutil as bu  # noqa: E402

NO_OBJECT = 0x7FFFFFF0  # above the broker's own ids, and not one it hands out here by chance
REGISTER_PAD = 2000


def connect(path):
    conn = bu.Conn.connect(path, timeout=30.0)
    data, _ = conn.recv(timeout=30.0)
    assert data[1] == bu.MSG_HELLO
    return conn


def statuses(conn, count):
    """The statuses of the next count STATUS messages; DATA are passed over
    (their OBJIDs returned alongside)."""
    got, ids = [], []
    while len(got) < count:
        data, _ = conn.recv(timeout=30.0)
        if data[1] == bu.MSG_STATUS:
            got.append(bu.status_of(data))
        elif data[1] == bu.MSG_DATA:
            ids.append(struct.unpack(">I", bu.parse_attrs(data)[bu.ATTR_OBJID])[0])
    return got, ids


def tally(values):
    out = {}
    for v in values:
        out[str(v)] = out.get(str(v), 0) + 1
    return out


def objects(path, conns):
    """248 connections of 512 nameless objects each (for at most 15 s), then
    64 callers of an object that does not exist, for 5 s."""
    added = []
    end = time.monotonic() + 15
    for _ in range(248):
        conn = connect(path)
        conns.append(conn)
        conn.send(b"".join(bu.message(bu.MSG_ADD_OBJECT, seq, 0) for seq in range(1, 513)))
    for conn in conns:
        if time.monotonic() > end:
            break
        added += statuses(conn, 512)[0]
    call = bu.attr_u32(bu.ATTR_OBJID, NO_OBJECT) + bu.attr_str(bu.ATTR_METHOD, "m") + bu.attr(bu.ATTR_DATA, b"")
    batch = b"".join(bu.message(bu.MSG_INVOKE, seq, NO_OBJECT, call) for seq in range(1, 101))
    callers = conns[:64]
    answered = []
    end = time.monotonic() + 5
    rounds = 0
    while time.monotonic() < end:
        for conn in callers:
            conn.send(batch)
        for conn in callers:
            answered += statuses(conn, 100)[0]
        rounds += 1
    return {"added": tally(added), "calls": tally(answered), "rounds": rounds}


def lookup(conn, path):
    answers = bu.request(conn, bu.MSG_LOOKUP, 1, attrs=bu.attr_str(bu.ATTR_OBJPATH, path))
    return struct.unpack(">I", bu.parse_attrs(answers[0])[bu.ATTR_OBJID])[0]


class Reader:
    """Every connection read all the time, as a subscriber that keeps up
    would: whole messages are handed to on_message(conn, data)."""

    def __init__(self, on_message):
        self.sel = selectors.DefaultSelector()
        self.bufs = {}
        self.on_message = on_message
        self.closed = 0

    def add(self, conn):
        conn.sock.setblocking(False)
        self.sel.register(conn.sock, selectors.EVENT_READ, conn)
        self.bufs[conn] = b""

    def run(self, done, seconds):
        end = time.monotonic() + seconds
        while not done() and time.monotonic() < end:
            for key, _ in self.sel.select(0.2):
                self._read(key.data)

    def _read(self, conn):
        try:
            chunk = conn.sock.recv(1 << 20)
        except BlockingIOError:
            return
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.closed += 1
            self.sel.unregister(conn.sock)
            self.on_message(conn, None)
            return
        buf = self.bufs[conn] + chunk
        while len(buf) >= 12:
            total = 8 + (struct.unpack_from(">I", buf, 8)[0] & 0xFFFFFF)
            if len(buf) < total:
                break
            self.on_message(conn, buf[:total])
            buf = buf[total:]
        self.bufs[conn] = buf


def subscriptions(path, conns):
    """255 connections, each a subscriber object subscribed 512 times to
    "diagnosticsd", one connection after the other; then 8 pings of
    127.0.0.1 without a pause. Every connection is read throughout."""
    first = connect(path)
    target = lookup(first, "diagnosticsd")
    first.close()
    state = {"subscribed": [], "pings": [], "notified": 0, "busy": None, "closed_subscribing": 0, "phase": "sub"}
    counts = {}

    def on_message(conn, data):
        if data is None:
            if state["phase"] == "sub":
                state["closed_subscribing"] += 1
            return
        if data[1] == bu.MSG_INVOKE:
            state["notified"] += 1
        elif data[1] == bu.MSG_DATA and conn is state["busy"] and counts[conn] is None:
            state["subscriber"] = struct.unpack(">I", bu.parse_attrs(data)[bu.ATTR_OBJID])[0]
        elif data[1] == bu.MSG_STATUS and conn is state["busy"] and counts[conn] is None:
            # The subscriber object is there: its subscriptions follow.
            ids = bu.attr_u32(bu.ATTR_OBJID, state["subscriber"]) + bu.attr_u32(bu.ATTR_TARGET, target)
            conn.sock.setblocking(True)
            conn.send(b"".join(bu.message(bu.MSG_SUBSCRIBE, 10 + i, 0, ids) for i in range(512)))
            conn.sock.setblocking(False)
            counts[conn] = 0
        elif data[1] == bu.MSG_STATUS and conn is state["busy"] and counts[conn] is not None:
            state["subscribed"].append(bu.status_of(data))
            counts[conn] += 1
            if counts[conn] == 512:
                state["busy"] = None
        elif data[1] == bu.MSG_STATUS and state["phase"] == "ping":
            state["pings"].append(bu.status_of(data))

    reader = Reader(on_message)
    end = time.monotonic() + 30
    while len(conns) < 255 and time.monotonic() < end:
        conn = connect(path)
        conns.append(conn)
        counts[conn] = None
        state["busy"] = conn
        conn.send(bu.message(bu.MSG_ADD_OBJECT, 1, 0))
        reader.add(conn)
        reader.run(lambda: state["busy"] is None, 10)
    state["phase"] = "ping"
    caller = connect(path)
    conns.append(caller)
    ping = bu.attr_u32(bu.ATTR_OBJID, target) + bu.attr_str(bu.ATTR_METHOD, "ping") + bu.attr(
        bu.ATTR_DATA, bu.bm_str("host", "127.0.0.1") + bu.bm_u32("count", 1200) + bu.bm_u32("timeout", 0))
    caller.send(b"".join(bu.message(bu.MSG_INVOKE, seq, target, ping) for seq in range(1, 9)))
    reader.add(caller)
    reader.run(lambda: len(state["pings"]) >= 8, 40)
    return {"subscribed": tally(state["subscribed"]), "pings": tally(state["pings"]),
            "notified": state["notified"] > 0, "closed": reader.closed,
            "closed_subscribing": state["closed_subscribing"]}


def statuses_of_add(conn):
    conn.send(bu.message(bu.MSG_ADD_OBJECT, 1, 0))
    return statuses(conn, 1)


def patterns(path, conns):
    """32 connections of 4 handler objects, each registering 800 patterns
    of 2 KB under "diagnosticsd."."""
    registered = []
    for c in range(32):
        conn = connect(path)
        conns.append(conn)
        for h in range(4):
            _, ids = statuses_of_add(conn)
            msgs = []
            for i in range(800):
                pattern = f"diagnosticsd.{c}.{h}.{i}." + "x" * REGISTER_PAD + "*"
                data = bu.attr(bu.ATTR_DATA, bu.bm_u32("object", ids[0]) + bu.bm_str("pattern", pattern))
                msgs.append(bu.message(bu.MSG_INVOKE, 100 + i, 1, bu.attr_u32(bu.ATTR_OBJID, 1)
                                       + bu.attr_str(bu.ATTR_METHOD, "register") + data))
            for start in range(0, len(msgs), 200):
                conn.send(b"".join(msgs[start:start + 200]))
                registered += statuses(conn, len(msgs[start:start + 200]))[0]
    return {"registered": tally(registered)}


LOADS = {"objects": objects, "subscriptions": subscriptions, "patterns": patterns}


def main():
    kind, path = sys.argv[1], sys.argv[2]
    conns = []
    try:
        out = {"ok": LOADS[kind](path, conns)}
    except Exception as e:  # the test reads what went wrong
        out = {"error": repr(e)[:300]}
    print(json.dumps(out), flush=True)
    sys.stdin.read()
    for conn in conns:
        conn.close()


if __name__ == "__main__":
    main()
