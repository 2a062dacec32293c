"""The broker against a local user (uid 65534) who tries to exhaust it or to
get another client thrown off: objects, descriptors, connections, queued
output, messages announced and never finished, answers nobody asked for,
subscriptions, signatures, and ACL folders another user controls. Each
attack must end in a clear status or a closed connection for the attacker,
with the broker still serving root within a second (its call goes to
"probe", served by a client of another unprivileged user, as the daemon is)
and its memory and descriptors bounded."""
# Its attacks take about 35 s.
# ctest: TIMEOUT 150

import array
import contextlib
import json
import os
import pathlib
import resource
import selectors
import socket
import struct
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import busutil as bu  # noqa: E402
from busutil import request  # noqa: E402

NOBODY = 65534
NO_MEMORY = 11
# The broker starts at the common soft limit; it may raise it to the hard one.
NOFILE = (1024, 4096)
MIB = 1024 * 1024


class LimitedBroker(bu.Broker):
    """The broker at a soft descriptor limit of 1024, reachable by anyone."""

    def __enter__(self):
        real_popen = bu.subprocess.Popen

        def popen(*args, **kw):
            return real_popen(*args, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, NOFILE), **kw)

        bu.subprocess.Popen = popen
        try:
            super().__enter__()
        finally:
            bu.subprocess.Popen = real_popen
        os.chmod(self.dir, 0o755)
        return self

    def status(self, key):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith(key + ":"):
                return int(line.split()[1])
        raise KeyError(key)

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def nofile(self):
        for line in open(f"/proc/{self.proc.pid}/limits"):
            if line.startswith("Max open files"):
                return tuple(int(v) for v in line.split()[3:5])
        raise KeyError("Max open files")


PROBE_USER = 1  # "daemon": the owner of "probe" is not root, as the daemon is not
# The access an unprivileged daemon and its callers are given.
STANDARD_ACL = {
    "probe.json": {"user": "daemon", "publish": ["probe"]},
    "callers.json": {"user": "nobody", "access": {"probe": {"methods": ["ping"]}}, "subscribe": ["probe"],
                     "listen": ["ev.*"]},
}
PLANTED = {"user": "nobody", "publish": ["planted"]}


def write_rules(folder, files):
    for name, rules in files.items():
        path = pathlib.Path(folder) / name
        path.write_text(json.dumps(rules))
        os.chmod(path, 0o644)


def as_nobody(fn):
    """Runs fn() in a child as uid 65534 and waits for it."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            fn()
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert status == 0


@contextlib.contextmanager
def acl_folder(kind):
    """The folder the broker reads its rules from (kind "standard"), or one a
    local user could control: made by that user, writable by all, or with a
    symbolic link planted among the files."""
    with tempfile.TemporaryDirectory(prefix="ubusd-acl-") as base:
        os.chmod(base, 0o755)
        folder = os.path.join(base, "acl.d")
        if kind == "standard":
            os.mkdir(folder, 0o755)
            write_rules(folder, STANDARD_ACL)
        elif kind == "made by another user":
            shared = os.path.join(base, "tmp")
            os.mkdir(shared)
            os.chmod(shared, 0o1777)
            folder = os.path.join(shared, "acl.d")
            as_nobody(lambda: os.mkdir(folder, 0o755))
            # The administrator's files, installed into the folder that was there.
            write_rules(folder, {"planted.json": PLANTED})
        elif kind == "writable by others":
            os.mkdir(folder)
            os.chmod(folder, 0o777)
            write_rules(folder, {"planted.json": PLANTED})
        elif kind == "symbolic link inside":
            os.mkdir(folder, 0o755)
            write_rules(base, {"elsewhere.json": PLANTED})
            os.symlink(os.path.join(base, "elsewhere.json"), os.path.join(folder, "planted.json"))
        yield folder


class ProbeOwner:
    """Serves "probe" (method "ping" answers 0) as uid PROBE_USER; stall()
    stops it reading its socket, as a daemon whose loop is busy, until
    resume(). client and object are its ids on the bus."""

    def __init__(self, path, uid=PROBE_USER):
        self.path, self.uid = path, uid

    def __enter__(self):
        info_r, info_w = os.pipe()
        ctl_r, self.ctl = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(info_r)
            os.close(self.ctl)
            try:
                self._serve(info_w, ctl_r)
            finally:
                os._exit(0)
        os.close(info_w)
        os.close(ctl_r)
        self.info = os.fdopen(info_r, "rb", buffering=0)
        ids = json.loads(self.info.readline() or b"{}")
        assert ids.get("status") == 0, f"probe was not registered: {ids}"
        self.client, self.object = ids["client"], ids["object"]
        return self

    def _serve(self, info_w, ctl_r):
        if self.uid:
            os.setgroups([])
            os.setgid(self.uid)
            os.setuid(self.uid)
        conn = bu.Conn.connect(self.path)
        me = hello(conn)
        sig = bu.bm_table("ping", bu.bm_u32("host", 3))
        answers = request(conn, bu.MSG_ADD_OBJECT, 1, attrs=bu.attr_str(bu.ATTR_OBJPATH, "probe")
                          + bu.attr(bu.ATTR_SIGNATURE, sig))
        objid = struct.unpack(">I", bu.parse_attrs(answers[0])[bu.ATTR_OBJID])[0] if len(answers) > 1 else 0
        os.write(info_w, json.dumps({"client": me, "object": objid, "status": bu.status_of(answers[-1])}).encode()
                 + b"\n")
        stalled = False
        sel = selectors.DefaultSelector()
        sel.register(ctl_r, selectors.EVENT_READ)
        sel.register(conn.sock, selectors.EVENT_READ)
        while True:
            for key, _ in sel.select():
                if key.fileobj == ctl_r:
                    cmd = os.read(ctl_r, 1)
                    if not cmd:
                        return
                    stalled = cmd == b"s"
                    if stalled:
                        sel.unregister(conn.sock)
                    else:
                        sel.register(conn.sock, selectors.EVENT_READ)
                    os.write(info_w, b"k")
                    break
                got = conn.recv(timeout=5.0)
                if got is None:
                    continue
                data = got[0]
                if data[1] == bu.MSG_INVOKE:
                    seq, peer = struct.unpack_from(">HI", data, 2)
                    conn.send(bu.message(bu.MSG_STATUS, seq, peer, bu.attr_u32(bu.ATTR_STATUS, 0)
                                         + bu.attr_u32(bu.ATTR_OBJID, objid)))

    def _command(self, cmd):
        os.write(self.ctl, cmd)
        assert self.info.read(1) == b"k"

    def stall(self):
        self._command(b"s")

    def resume(self):
        self._command(b"g")

    def __exit__(self, *exc):
        os.close(self.ctl)
        os.waitpid(self.pid, 0)
        self.info.close()


@contextlib.contextmanager
def broker_with_probe(acl="standard"):
    """The broker reading the given ACL folder, with "probe" served by an
    unprivileged client, or by root when the folder is not the standard one."""
    with acl_folder(acl) as folder, LimitedBroker(acl_dir=folder) as broker:
        with ProbeOwner(broker.path, PROBE_USER if acl == "standard" else 0) as probe:
            broker.probe = probe
            yield broker


@pytest.fixture
def bus():
    with broker_with_probe() as broker:
        yield broker


class Attacker:
    """Runs attack(path) as uid 65534 (or uid) in a child that keeps its
    connections open until the checks are over; the value it returns comes
    back as JSON."""

    def __init__(self, broker, attack, uid=NOBODY):
        self.broker, self.attack, self.uid = broker, attack, uid

    def __enter__(self):
        result_r, result_w = os.pipe()
        self.hold_r, self.hold_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(result_r)
            os.close(self.hold_w)
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
                if self.uid:
                    os.setgroups([])
                    os.setgid(self.uid)
                    os.setuid(self.uid)
                out = {"ok": self.attack(self.broker.path)}
            except BaseException as e:  # report everything to the parent
                out = {"error": repr(e)}
            os.write(result_w, json.dumps(out).encode())
            os.close(result_w)
            os.read(self.hold_r, 1)
            os._exit(0)
        os.close(result_w)
        os.close(self.hold_r)
        with os.fdopen(result_r, "rb") as f:
            out = json.loads(f.read() or b'{"error": "no result"}')
        assert "error" not in out, out["error"]
        return out["ok"]

    def __exit__(self, *exc):
        os.close(self.hold_w)
        os.waitpid(self.pid, 0)


def hello(conn):
    data, _ = conn.recv()
    assert data[1] == bu.MSG_HELLO
    return struct.unpack_from(">I", data, 4)[0]


def add_object(conn, seq, signature=None):
    """(status, object id) of a nameless object."""
    attrs = bu.attr(bu.ATTR_SIGNATURE, signature) if signature is not None else b""
    answers = request(conn, bu.MSG_ADD_OBJECT, seq, attrs=attrs)
    objid = None
    if answers[0][1] == bu.MSG_DATA:
        objid = struct.unpack(">I", bu.parse_attrs(answers[0])[bu.ATTR_OBJID])[0]
    return bu.status_of(answers[-1]), objid


def root_is_served(broker):
    """A fresh root connection gets its ping and its call answered within a second."""
    t0 = time.monotonic()
    conn = bu.Conn.connect(broker.path, timeout=1.0)
    try:
        data, _ = conn.recv(timeout=1.0)
        assert data[1] == bu.MSG_HELLO
        conn.sock.settimeout(1.0)
        answers = request(conn, bu.MSG_LOOKUP, 1, attrs=bu.attr_str(bu.ATTR_OBJPATH, "probe"))
        target = struct.unpack(">I", bu.parse_attrs(answers[0])[bu.ATTR_OBJID])[0]
        call = request(conn, bu.MSG_INVOKE, 2, target, bu.attr_u32(bu.ATTR_OBJID, target)
                       + bu.attr_str(bu.ATTR_METHOD, "ping") + bu.attr(bu.ATTR_DATA, bu.bm_str("host", "x")))
        assert bu.status_of(call[-1]) == 0
    finally:
        conn.close()
    return time.monotonic() - t0 < 1.0


# --- the attacks; each returns what the attacker saw ---

# Connections an attack keeps open while its effect is checked.
held = []

def many_objects(path):
    conn = bu.Conn.connect(path)
    hello(conn)
    small = [add_object(conn, i + 1, bu.bm_table("m"))[0] for i in range(600)]
    other = bu.Conn.connect(path)
    hello(other)
    huge = [add_object(other, i + 1, bu.bm_table("m", bu.bm_str("x", "y" * (MIB - 64))))[0] for i in range(20)]
    return {"small": small, "huge": huge}


def fds_to_itself(connections):
    """Descriptors sent with answers to its own notifications: a subscriber
    of its own answers each with one, which queue at the notifier."""
    def attack(path):
        closed = 0
        notifiers = []
        devnull = os.open("/dev/null", os.O_RDONLY)
        for _ in range(connections):
            notifier = bu.Conn.connect(path)
            me = hello(notifier)
            _, target = add_object(notifier, 1)
            subscriber = bu.Conn.connect(path)
            hello(subscriber)
            _, sub = add_object(subscriber, 1)
            answers = request(subscriber, bu.MSG_SUBSCRIBE, 2, attrs=bu.attr_u32(bu.ATTR_OBJID, sub)
                              + bu.attr_u32(bu.ATTR_TARGET, target))
            assert bu.status_of(answers[-1]) == 0
            notifiers.append(notifier)
            rounds = 2000
            for seq in range(1, rounds + 1):
                notifier.send(bu.message(bu.MSG_NOTIFY, seq, target, bu.attr_u32(bu.ATTR_OBJID, target)
                                         + bu.attr_str(bu.ATTR_METHOD, "n")))
            subscriber.sock.settimeout(0.5)
            try:
                for _ in range(rounds):
                    data, _ = subscriber.recv(timeout=2.0)
                    seq = struct.unpack_from(">H", data, 2)[0]
                    status = bu.message(bu.MSG_STATUS, seq, me, bu.attr_u32(bu.ATTR_STATUS, 0)
                                        + bu.attr_u32(bu.ATTR_OBJID, sub))
                    subscriber.sock.sendmsg([status], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                                        array.array("i", [devnull]))])
            except (BrokenPipeError, ConnectionResetError, TimeoutError, TypeError):
                pass
            subscriber.close()
        for conn in notifiers:
            closed += conn.closed_by_peer(timeout=0.5)
        return {"closed": closed}
    return attack


def many_connections(path):
    conns = [socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) for _ in range(1100)]
    for s in conns:
        s.connect(path)
        s.setblocking(False)
    served = closed = 0
    sel = selectors.DefaultSelector()
    for s in conns:
        sel.register(s, selectors.EVENT_READ)
    deadline = time.monotonic() + 5
    while sel.get_map() and time.monotonic() < deadline:
        for key, _ in sel.select(0.2):
            try:
                data = key.fileobj.recv(64)
            except ConnectionResetError:
                data = b""
            served += bool(data)
            closed += not data
            sel.unregister(key.fileobj)
    return {"served": served, "closed": closed, "conns": [s.fileno() for s in conns]}


def queued_output(path):
    ping = bu.message(bu.MSG_PING, 1, 0, bu.attr(bu.ATTR_DATA, b"\0" * (MIB - 8)))
    hogs = []
    for _ in range(256):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        s.setblocking(False)
        hogs.append([s, ping * 3])
    for _ in range(50):  # rounds until the broker takes nothing more
        moved = False
        for hog in hogs:
            if not hog[1]:
                continue
            try:
                n = hog[0].send(hog[1][:256 * 1024])
                hog[1] = hog[1][n:]
                moved = moved or n > 0
            except BlockingIOError:
                pass
            except (BrokenPipeError, ConnectionResetError):
                hog[1] = b""
        if not moved:
            time.sleep(0.05)
    closed = 0
    for s, _ in hogs:
        s.setblocking(True)
        closed += bu.Conn(s).closed_by_peer(timeout=0.01)
    return {"closed": closed}


def answers_of(path, size, count):
    """Sends count PINGs of size bytes back to back while reading; the types
    and sizes of what comes back until count STATUS messages or silence."""
    ping = bu.message(bu.MSG_PING, 1, 0, bu.attr(bu.ATTR_DATA, b"\0" * size))
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.setblocking(False)
    out, inbuf, got = ping * count, b"", []
    sel = selectors.DefaultSelector()
    # Back to back: nothing is read until the broker takes no more.
    sel.register(s, selectors.EVENT_WRITE)
    while out and sel.select(0.3):
        out = out[s.send(out[:256 * 1024]):]
    sel.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    while sum(t == bu.MSG_STATUS for t, _ in got) < count:
        events = sel.select(2.0)
        if not events:
            break
        if events[0][1] & selectors.EVENT_WRITE and out:
            out = out[s.send(out[:256 * 1024]):]
            if not out:
                sel.modify(s, selectors.EVENT_READ)
        if events[0][1] & selectors.EVENT_READ:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            inbuf += chunk
            while len(inbuf) >= 12:
                total = 8 + (struct.unpack_from(">I", inbuf, 8)[0] & 0xFFFFFF)
                if len(inbuf) < total:
                    break
                if inbuf[1] != bu.MSG_HELLO:
                    got.append((inbuf[1], total))
                inbuf = inbuf[total:]
    return got


def lost_answers(size):
    def attack(path):
        return answers_of(path, size, 4)
    return attack


def sync(conn, seq=0xFFFF):
    """Returns once the broker has handled everything conn sent before."""
    conn.sock.settimeout(10.0)
    conn.send(bu.message(bu.MSG_PING, seq, 0, bu.attr(bu.ATTR_DATA, b"")))
    while True:
        data, _ = conn.recv(timeout=10.0)
        if data[1] == bu.MSG_STATUS and struct.unpack_from(">H", data, 2)[0] == seq:
            return


def pipelined(conn, requests):
    """Sends the requests in batches and returns the status of each."""
    statuses = []
    for start in range(0, len(requests), 500):
        batch = requests[start:start + 500]
        conn.send(b"".join(batch))
        while len(statuses) < start + len(batch):
            data, _ = conn.recv(timeout=10.0)
            if data[1] == bu.MSG_STATUS:
                statuses.append(bu.status_of(data))
    return statuses


def unfinished_pings(sent):
    """64 connections each announce a PING of 1 MiB and send `sent` bytes of it."""
    def attack(path):
        head = struct.pack(">BBHII", 0, bu.MSG_PING, 1, 0, MIB) + struct.pack(">I", (bu.ATTR_DATA << 24) | (MIB - 4))
        conns = []
        for _ in range(64):
            conn = bu.Conn.connect(path)
            hello(conn)
            conn.sock.setblocking(False)
            conns.append([conn, head + b"\0" * (sent - len(head))])
        for _ in range(200):  # rounds until the broker takes nothing more
            moved = False
            for hog in conns:
                try:
                    n = hog[0].sock.send(hog[1][:256 * 1024])
                    hog[1] = hog[1][n:]
                    moved = moved or n > 0
                except (BlockingIOError, BrokenPipeError, ConnectionResetError):
                    pass
            if not moved:
                break
        for conn, _ in conns:
            conn.sock.setblocking(True)
        open_ = sum(not conn.closed_by_peer(timeout=0.2) for conn, _ in conns)
        held.extend(conns)
        return {"open": open_}
    return attack


def replies_to_the_owner(kind):
    """Answers nobody asked for, addressed to the owner's client id."""
    def attack(path, probe):
        conn = bu.Conn.connect(path)
        hello(conn)
        _, objid = add_object(conn, 1)
        if kind == "DATA":
            one = bu.message(bu.MSG_DATA, 1, probe.client, bu.attr_u32(bu.ATTR_OBJID, objid)
                             + bu.attr(bu.ATTR_DATA, b"\0" * 200_000))
            flood = one * 40
        else:
            one = bu.message(bu.MSG_STATUS, 1, probe.client, bu.attr_u32(bu.ATTR_STATUS, 0)
                             + bu.attr_u32(bu.ATTR_OBJID, objid))
            flood = one * 60_000
        conn.sock.settimeout(30.0)
        conn.sock.sendall(flood)
        sync(conn)
        held.append(conn)
        return {"sent": len(flood)}
    return attack


def toggles_while_owner_is_busy(path, probe):
    """Calls until the busy owner's queue is full, then subscription toggles,
    each of which changes whether "probe" has subscribers."""
    conn = bu.Conn.connect(path)
    hello(conn)
    calls = []
    for seq in range(1, 40):
        conn.send(bu.message(bu.MSG_INVOKE, seq, probe.object, bu.attr_u32(bu.ATTR_OBJID, probe.object)
                             + bu.attr_str(bu.ATTR_METHOD, "ping") + bu.attr(bu.ATTR_DATA, b"\0" * 200_000)))
        got = conn.recv(timeout=0.5)
        if got is not None:
            calls.append(bu.status_of(got[0]))
            if calls[-1] == NO_MEMORY:
                break
    _, sub = add_object(conn, 100)
    ids = bu.attr_u32(bu.ATTR_OBJID, sub) + bu.attr_u32(bu.ATTR_TARGET, probe.object)
    toggles = [bu.message(bu.MSG_SUBSCRIBE if i % 2 == 0 else bu.MSG_UNSUBSCRIBE, 200 + i % 2, 0, ids)
               for i in range(20_000)]
    held.append(conn)
    return {"calls": calls, "toggles": sorted(set(pipelined(conn, toggles)))}


def subscriptions_closing(path):
    """80 connections of 500 subscriber objects each, all following one
    target, close together; how long a PING then waits, and how many of the
    objects and subscriptions the broker took."""
    owner = bu.Conn.connect(path)
    hello(owner)
    _, target = add_object(owner, 1)
    conns = []
    objects = subscribed = 0
    for _ in range(80):
        conn = bu.Conn.connect(path)
        hello(conn)
        conn.send(b"".join(bu.message(bu.MSG_ADD_OBJECT, seq, 0) for seq in range(1, 501)))
        objids, done = [], 0
        while done < 500:
            data, _ = conn.recv(timeout=10.0)
            if data[1] == bu.MSG_DATA:
                objids.append(struct.unpack(">I", bu.parse_attrs(data)[bu.ATTR_OBJID])[0])
            done += data[1] == bu.MSG_STATUS
        subscribe = [bu.message(bu.MSG_SUBSCRIBE, 1000 + i, 0, bu.attr_u32(bu.ATTR_OBJID, o)
                                + bu.attr_u32(bu.ATTR_TARGET, target)) for i, o in enumerate(objids)]
        statuses = pipelined(conn, subscribe)
        assert set(statuses) <= {0, NO_MEMORY}, statuses
        objects += len(objids)
        subscribed += statuses.count(0)
        conns.append(conn)
    for conn in conns:
        conn.close()
    t0 = time.monotonic()
    after = bu.Conn.connect(path)
    hello(after)
    sync(after)
    return {"teardown_s": round(time.monotonic() - t0, 3), "objects": objects, "subscribed": subscribed}


def one_pair_subscribed(path):
    target_conn = bu.Conn.connect(path)
    hello(target_conn)
    _, target = add_object(target_conn, 1)
    conn = bu.Conn.connect(path)
    hello(conn)
    _, sub = add_object(conn, 1)
    ids = bu.attr_u32(bu.ATTR_OBJID, sub) + bu.attr_u32(bu.ATTR_TARGET, target)
    statuses = pipelined(conn, [bu.message(bu.MSG_SUBSCRIBE, 2, 0, ids)] * 100_000)
    held.extend([target_conn, conn])
    return {"ok": statuses.count(0), "refused": statuses.count(NO_MEMORY)}


def signatures_over_connections(path):
    """64 connections, each with 17 objects of a signature just under 64 KiB."""
    sig = bu.bm_table("m", bu.bm_str("x", "y" * 64_900))
    accepted = 0
    conns = []
    for _ in range(64):
        conn = bu.Conn.connect(path)
        hello(conn)
        accepted += sum(add_object(conn, seq, sig)[0] == 0 for seq in range(1, 18))
        conns.append(conn)
    held.extend(conns)
    return {"accepted": accepted}


def patterns_per_connection(path):
    """Two connections, each with one event handler registering 300 short
    patterns: what each was allowed."""
    out = []
    for c in range(2):
        conn = bu.Conn.connect(path)
        hello(conn)
        _, handler = add_object(conn, 1)
        register = [bu.message(bu.MSG_INVOKE, 10 + i, 1, bu.attr_u32(bu.ATTR_OBJID, 1)
                               + bu.attr_str(bu.ATTR_METHOD, "register")
                               + bu.attr(bu.ATTR_DATA, bu.bm_u32("object", handler)
                                         + bu.bm_str("pattern", f"ev.{c}.{i}*")))
                    for i in range(300)]
        statuses = pipelined(conn, register)
        out.append({str(v): statuses.count(v) for v in set(statuses)})
        held.append(conn)
    return out


def publish_planted(path):
    conn = bu.Conn.connect(path)
    hello(conn)
    answers = request(conn, bu.MSG_ADD_OBJECT, 1, attrs=bu.attr_str(bu.ATTR_OBJPATH, "planted")
                      + bu.attr(bu.ATTR_SIGNATURE, bu.bm_table("m")))
    return {"publish": bu.status_of(answers[-1])}


# (name, attack, check of what the attacker saw, broker bounds: extra KiB of memory, descriptors)
ATTACKS = [
    ("objects and signatures", many_objects,
     lambda r: r["small"] == [0] * 512 + [NO_MEMORY] * 88 and r["huge"] == [NO_MEMORY] * 20, 32 * 1024, 64),
    ("descriptors sent to itself", fds_to_itself(1), lambda r: r["closed"] == 1, 16 * 1024, 128),
    ("descriptors over many connections", fds_to_itself(80), lambda r: r["closed"] == 80, 32 * 1024, 128),
    ("idle connections", many_connections, lambda r: (r["served"], r["closed"]) == (256, 1100 - 256), 16 * 1024,
     512),
    ("output never read", queued_output, lambda r: r["closed"] > 0, 128 * 1024, 512),
    ("four answers of 400 KB", lost_answers(400_000),
     lambda r: r == [[bu.MSG_DATA, 400_016], [bu.MSG_STATUS, 20]] * 4, 16 * 1024, 64),
    ("four answers of 1 MB", lost_answers(1_000_000),
     lambda r: r == [[bu.MSG_DATA, 1_000_016], [bu.MSG_STATUS, 20]] * 4, 32 * 1024, 64),
]


def test_descriptor_limit_is_raised_to_the_hard_one(bus):
    assert bus.nofile() == (NOFILE[1], NOFILE[1])


@pytest.mark.parametrize("name,attack,seen_ok,max_kib,max_fds", ATTACKS, ids=[a[0] for a in ATTACKS])
def test_attack_is_bounded(bus, name, attack, seen_ok, max_kib, max_fds):
    base = bus.status("VmHWM")
    with Attacker(bus, attack) as seen:
        assert seen_ok(seen), f"{name}: the attacker saw {str(seen)[:400]}"
        assert bus.alive()
        assert root_is_served(bus)
        assert bus.fds() <= max_fds
        assert bus.status("VmHWM") - base <= max_kib


# What is still open to a local user who knows no limit to go beyond: one
# who takes what other users need, gets a busy owner thrown off with
# messages the owner never asked for, makes the broker stall, or chooses
# the broker's rules. (name, attack, what the attacker saw, extra KiB of
# memory, descriptors, how: "stall" keeps probe's owner from reading during
# the attack (the attack gets its ids), "acl" names the rules folder, "log"
# a line the broker must write, "uid" who attacks instead of uid 65534.)
HARDENED = [
    ("megabyte PINGs announced, 4200 bytes sent", unfinished_pings(4200),
     lambda r: r["open"] == 64, 16 * 1024, 128, {}),
    ("megabyte PINGs sent but for one byte", unfinished_pings(8 + MIB - 1),
     lambda r: r["open"] < 64, 40 * 1024, 128, {}),
    ("DATA to a busy owner's client id", replies_to_the_owner("DATA"),
     lambda r: r["sent"] > 0, 16 * 1024, 64, {"stall": True}),
    ("STATUS to a busy owner's client id", replies_to_the_owner("STATUS"),
     lambda r: r["sent"] > 0, 16 * 1024, 64, {"stall": True}),
    ("subscription toggles while the owner is busy", toggles_while_owner_is_busy,
     lambda r: r["calls"][-1:] == [NO_MEMORY] and r["toggles"] == [0], 16 * 1024, 64, {"stall": True}),
    # Root goes beyond the shares: its 40,000 still go in well under a second.
    ("40,000 subscriptions closing at once", subscriptions_closing,
     lambda r: (r["objects"], r["subscribed"]) == (40_000, 40_000) and r["teardown_s"] < 1.0, 64 * 1024, 128,
     {"uid": 0}),
    # The user's share: 4096 objects (the target is one) and 1024 subscriptions.
    ("subscriptions beyond the user's share", subscriptions_closing,
     lambda r: (r["objects"], r["subscribed"]) == (4095, 1024) and r["teardown_s"] < 1.0, 16 * 1024, 128, {}),
    ("one pair subscribed 100,000 times", one_pair_subscribed,
     lambda r: (r["ok"], r["refused"]) == (512, 100_000 - 512), 16 * 1024, 64, {}),
    ("event patterns on two connections", patterns_per_connection,
     lambda r: r == [{"0": 256, "11": 44}] * 2, 16 * 1024, 64, {}),
    ("signatures over 64 connections", signatures_over_connections,
     lambda r: r["accepted"] == 64, 16 * 1024, 128, {}),
    ("rules folder made by another user", publish_planted, lambda r: r["publish"] == 2, 16 * 1024, 64,
     {"acl": "made by another user", "log": "acl.d has wrong owner"}),
    ("rules folder writable by others", publish_planted, lambda r: r["publish"] == 2, 16 * 1024, 64,
     {"acl": "writable by others", "log": "acl.d has wrong permissions"}),
    ("symbolic link among the rules", publish_planted, lambda r: r["publish"] == 2, 16 * 1024, 64,
     {"acl": "symbolic link inside", "log": "planted.json is a symbolic link"}),
]


def root_outcome(broker):
    """Whether root is served within a second, or how it failed."""
    try:
        return root_is_served(broker)
    except (AssertionError, KeyError, OSError, EOFError, TypeError) as e:
        return repr(e)


@pytest.mark.parametrize("name,attack,seen_ok,max_kib,max_fds,how", HARDENED, ids=[a[0] for a in HARDENED])
def test_hardened_attack_is_bounded(name, attack, seen_ok, max_kib, max_fds, how):
    with broker_with_probe(how.get("acl", "standard")) as bus:
        base = bus.status("VmHWM")
        run = attack
        if how.get("stall"):
            bus.probe.stall()
            run = lambda path: attack(path, bus.probe)  # noqa: E731
        with Attacker(bus, run, how.get("uid", NOBODY)) as seen:
            if how.get("stall"):
                bus.probe.resume()
            alive = bus.alive()
            served = root_outcome(bus) if alive else "broker gone"
            fds = bus.fds() if alive else 0
            peak = bus.status("VmHWM") - base if alive else 0
            # The figures, for whoever compares builds.
            print(f"\n{name}: saw {str(seen)[:200]}; root served: {served}; peak +{peak} KiB; {fds} descriptors")
            assert seen_ok(seen), f"{name}: the attacker saw {str(seen)[:400]}"
            assert alive
            assert served is True, served
            assert fds <= max_fds
            assert peak <= max_kib
    if "log" in how:
        assert how["log"] in bus.stderr, bus.stderr


def test_call_to_an_owner_that_does_not_read_is_refused_not_lost(bus):
    """Calls beyond what a stalled owner can queue get a status at once."""
    ready_r, ready_w = os.pipe()

    def stalled_owner(path):
        conn = bu.Conn.connect(path)
        hello(conn)
        _, objid = add_object(conn, 1)
        os.write(ready_w, struct.pack(">I", objid))
        time.sleep(30)  # never reads; the parent ends the attack first

    with _Background(bus, stalled_owner):
        objid = struct.unpack(">I", os.read(ready_r, 4))[0]
        caller = bus.connect()
        hello(caller)
        call = bu.message(bu.MSG_INVOKE, 1, objid, bu.attr_u32(bu.ATTR_OBJID, objid)
                          + bu.attr_str(bu.ATTR_METHOD, "m") + bu.attr(bu.ATTR_DATA, b"\0" * 200_000))
        statuses = []
        for seq in range(1, 21):
            caller.send(call[:2] + struct.pack(">H", seq) + call[4:])
            answer = caller.recv(timeout=0.5)
            if answer is not None:
                statuses.append(bu.status_of(answer[0]))
        assert statuses and set(statuses) == {NO_MEMORY}
        assert root_is_served(bus)
        caller.close()


class _Background(Attacker):
    """An attacker whose attack does not return while the checks run."""

    def __enter__(self):
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                self.attack(self.broker.path)
            finally:
                os._exit(0)
        return None

    def __exit__(self, *exc):
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
