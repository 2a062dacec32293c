"""The broker against a local user with no rights (uid 65534) who tries to
exhaust it: objects, descriptors, connections, queued output, and answers
lost while success is reported. Each attack must end in a clear status or a
closed connection for the attacker, with the broker still serving root
within a second and its memory and descriptors bounded."""

import array
import json
import os
import resource
import selectors
import socket
import struct
import sys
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


@pytest.fixture
def bus():
    with LimitedBroker() as broker, bu.owner(broker.path, "probe"):
        yield broker


class Attacker:
    """Runs attack(path) as uid 65534 in a child that keeps its connections
    open until the checks are over; the value it returns comes back as JSON."""

    def __init__(self, broker, attack):
        self.broker, self.attack = broker, attack

    def __enter__(self):
        result_r, result_w = os.pipe()
        self.hold_r, self.hold_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(result_r)
            os.close(self.hold_w)
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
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
