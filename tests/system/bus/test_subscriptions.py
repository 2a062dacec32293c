"""Subscriptions and monitoring through the bundled broker: raw clients for
what the broker must send and when, the test drivers and the CLI for what
the client library makes of it."""

import os
import struct
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import busutil as bu  # noqa: E402
from busutil import MSG_NOTIFY, MSG_SUBSCRIBE, MSG_UNSUBSCRIBE  # noqa: E402

ATTR_ACTIVE, ATTR_NO_REPLY = 9, 10


class Raw:
    """A raw client that numbers its requests and collects what it is sent."""

    def __init__(self, path):
        self.conn = bu.Conn.connect(path)
        hello, _ = self.conn.recv()
        (self.id,) = struct.unpack_from(">I", hello, 4)
        self.seq = 0

    def request(self, mtype, attrs=b"", peer=0):
        """Sends; returns every message up to and including the STATUS."""
        self.seq += 1
        self.conn.send(bu.message(mtype, self.seq, peer, attrs))
        got = []
        while True:
            m = self.next()
            assert m is not None, f"no STATUS for type {mtype}"
            got.append(m)
            if m[1] == bu.MSG_STATUS:
                return got

    def next(self, timeout=3.0):
        got = self.conn.recv(timeout)
        return got and got[0]

    def add_object(self, attrs=b""):
        got = self.request(bu.MSG_ADD_OBJECT, attrs)
        assert bu.status_of(got[-1]) == 0
        return struct.unpack(">I", bu.parse_attrs(got[0])[bu.ATTR_OBJID])[0]

    def close(self):
        self.conn.close()


def subscription(sub, target):
    return bu.attr_u32(bu.ATTR_OBJID, sub) + bu.attr_u32(bu.ATTR_TARGET, target)


def active_of(msg):
    assert msg[1] == MSG_NOTIFY, msg.hex(" ")
    return bu.parse_attrs(msg)[ATTR_ACTIVE][0]


def u32(payload):
    return struct.unpack(">I", payload)[0]


@pytest.fixture
def broker():
    with bu.Broker() as b:
        os.chmod(b.dir, 0o755)  # clients of other accounts connect too
        yield b


@pytest.fixture
def target(broker):
    """A raw owner of a named object with a signature: (client, object id)."""
    owner = Raw(broker.path)
    oid = owner.add_object(bu.attr_str(bu.ATTR_OBJPATH, "watched") + bu.attr(bu.ATTR_SIGNATURE, b""))
    yield owner, oid
    owner.close()


def test_owner_hears_first_subscriber_and_last_one_leaving(broker, target):
    owner, oid = target
    a, b = Raw(broker.path), Raw(broker.path)
    sa, sb = a.add_object(), b.add_object()
    got = a.request(MSG_SUBSCRIBE, subscription(sa, oid))
    assert bu.status_of(got[-1]) == 0
    assert active_of(owner.next()) == 1
    # The same pair twice is two subscriptions; neither is a transition.
    for client, sub in ((b, sb), (a, sa)):
        assert bu.status_of(client.request(MSG_SUBSCRIBE, subscription(sub, oid))[-1]) == 0
    got = owner.request(MSG_NOTIFY, bu.attr_u32(bu.ATTR_OBJID, oid) + bu.attr_str(bu.ATTR_METHOD, "x"), peer=oid)
    listed = [u32(p[i + 4:i + 8]) for p in [bu.parse_attrs(got[-1])[11]] for i in range(0, len(p), 8)]
    assert listed == [sa, sb, sa]  # newest first
    assert bu.status_of(a.request(MSG_UNSUBSCRIBE, subscription(sa, oid))[-1]) == 0
    assert bu.status_of(a.request(MSG_UNSUBSCRIBE, subscription(sa, oid))[-1]) == 0
    assert bu.status_of(a.request(MSG_UNSUBSCRIBE, subscription(sa, oid))[-1]) == 4
    # b's subscriber object goes away with b: the last subscription ends.
    b.close()
    assert active_of(owner.next()) == 0
    assert owner.next(timeout=0.3) is None
    a.close()


def test_subscribers_told_when_target_goes(broker, target):
    owner, oid = target
    a, b = Raw(broker.path), Raw(broker.path)
    sa, sb = a.add_object(), b.add_object()
    for client, sub in ((a, sa), (b, sb)):
        assert bu.status_of(client.request(MSG_SUBSCRIBE, subscription(sub, oid))[-1]) == 0
    assert active_of(owner.next()) == 1
    owner.close()  # the owner's disconnect removes the object
    for client, sub in ((a, sa), (b, sb)):
        m = client.next()
        assert m is not None and m[1] == MSG_UNSUBSCRIBE
        attrs = bu.parse_attrs(m)
        assert (u32(attrs[bu.ATTR_OBJID]), u32(attrs[bu.ATTR_TARGET])) == (sub, oid)
        assert struct.unpack_from(">HI", m, 2) == (1, 0)  # the subscriber object's first notice
        client.close()


ERRORS = [
    # (message type, what to send given (own subscriber, target, foreign subscriber), status)
    (MSG_SUBSCRIBE, lambda s, t, f: bu.attr_u32(bu.ATTR_OBJID, s), 2),
    (MSG_SUBSCRIBE, lambda s, t, f: subscription(0x7777, t), 4),
    (MSG_SUBSCRIBE, lambda s, t, f: subscription(f, t), 2),
    (MSG_SUBSCRIBE, lambda s, t, f: subscription(s, 3), 4),
    (MSG_SUBSCRIBE, lambda s, t, f: subscription(s, s), 2),
    (MSG_UNSUBSCRIBE, lambda s, t, f: subscription(s, t), 4),
    (MSG_NOTIFY, lambda s, t, f: bu.attr_u32(bu.ATTR_OBJID, t) + bu.attr_str(bu.ATTR_METHOD, "x"), 6),
    (MSG_NOTIFY, lambda s, t, f: bu.attr_u32(bu.ATTR_OBJID, 2) + bu.attr_str(bu.ATTR_METHOD, "x"), 6),
    (MSG_NOTIFY, lambda s, t, f: bu.attr_u32(bu.ATTR_OBJID, 0x7777) + bu.attr_str(bu.ATTR_METHOD, "x"), 4),
    (MSG_NOTIFY, lambda s, t, f: bu.attr_u32(bu.ATTR_OBJID, s), 2),
]


@pytest.mark.parametrize("mtype,attrs,status", ERRORS)
def test_refusals(broker, target, mtype, attrs, status):
    _, oid = target
    me, other = Raw(broker.path), Raw(broker.path)
    got = me.request(mtype, attrs(me.add_object(), oid, other.add_object()))
    assert len(got) == 1 and bu.status_of(got[0]) == status
    me.close()
    other.close()


def nameless_target_for(broker, gid):
    """Whether a root client may follow the nameless object of a client that
    runs as uid 65534 with group gid."""
    script = ("import os, socket, time\n"
              "os.setgid(%d); os.setuid(65534)\n"
              "s = socket.socket(socket.AF_UNIX); s.connect(%r); s.recv(12)\n"
              "s.sendall(bytes.fromhex('0006000100000000 00000004'))\n"
              "d = b''\n"
              "while len(d) < 40: d += s.recv(40 - len(d))\n"
              "print(int.from_bytes(d[16:20], 'big'), flush=True); time.sleep(30)\n" % (gid, broker.path))
    proc = subprocess.Popen(["/usr/bin/python3", "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        oid = int(proc.stdout.readline())
        me = Raw(broker.path)
        status = bu.status_of(me.request(MSG_SUBSCRIBE, subscription(me.add_object(), oid))[-1])
        me.close()
        return status
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()


@pytest.mark.parametrize("gid,status", [(0, 0), (65534, 4)], ids=["same group", "nothing shared"])
def test_nameless_target_needs_a_shared_name(broker, gid, status):
    assert nameless_target_for(broker, gid) == status


def lines_of(proc, n):
    return [proc.stdout.readline() for _ in range(n)]


@pytest.mark.parametrize("answer,notified", [("0", "notified 0"), ("3", "notified 0"), ("-1", "notified 7")],
                         ids=["answered", "answered with an error", "never answered"])
def test_library_notify_waits_for_the_answers(broker, answer, notified):
    with bu.owner(broker.path, "probe") as owner:
        sub = subprocess.Popen([bu.driver_path("bus_subscriber"), "-s", broker.path, "-r", answer, "-d", "probe"],
                               stdout=subprocess.PIPE, text=True)
        try:
            assert sub.stdout.readline() == "ready\n"
            assert lines_of(sub, 2) == ['notify update root root {"value":42}\n'] * 2
            assert lines_of(owner, 3) == ["subscribers probe 1\n", notified + "\n", "notified 0\n"]
        finally:
            sub.kill()
            sub.wait()
            sub.stdout.close()
        assert owner.stdout.readline() == "subscribers probe 0\n"


def test_library_reports_removed_target(broker):
    with bu.owner(broker.path, "gone") as owner:
        sub = subprocess.Popen([bu.driver_path("bus_subscriber"), "-s", broker.path, "gone"],
                               stdout=subprocess.PIPE, text=True)
        try:
            assert sub.stdout.readline() == "ready\n"
            line = sub.stdout.readline()
            assert line.startswith("removed ")
            listed = subprocess.run([bu.cli_path(), "-s", broker.path, "list", "gone"], capture_output=True)
            assert listed.returncode == 4
            # The owner hears of the subscriber, but not of its end: the
            # object was already gone on its side.
            owner.kill()
            owner.wait()
            assert owner.stdout.read() == "subscribers gone 1\n"
        finally:
            sub.kill()
            sub.wait()
            sub.stdout.close()


def as_account(uid, gid):
    def drop():
        os.setgid(gid)
        os.setuid(uid)
    return drop


@pytest.mark.parametrize("uid,gid", [(65534, 65534), (0, 65534), (65534, 0)])
def test_monitor_needs_uid_and_gid_0(broker, uid, gid):
    r = subprocess.run([bu.cli_path(), "-s", broker.path, "monitor"], capture_output=True, timeout=30,
                       preexec_fn=as_account(uid, gid))
    assert (r.returncode, r.stdout, r.stderr) == (6, b"", b"Command failed: Permission denied\n")


def test_monitor_copies_in_order_and_stops_with_the_connection(broker):
    """Two raw monitors see the same copies with their own counters, each its
    own traffic too; a closed monitor gets nothing more."""
    m1, m2 = Raw(broker.path), Raw(broker.path)
    add = bu.attr_u32(bu.ATTR_OBJID, 3) + bu.attr_str(bu.ATTR_METHOD, "add")
    assert [m[1] for m in m1.request(bu.MSG_INVOKE, add, peer=3)] == [11, bu.MSG_STATUS]
    got = m2.request(bu.MSG_INVOKE, add, peer=3)
    assert [m[1] for m in got] == [11, bu.MSG_STATUS]
    first_m1 = [m1.next(), m1.next()]  # m2's INVOKE received, its STATUS sent
    assert [struct.unpack_from(">H", m, 2)[0] for m in first_m1] == [2, 3]
    unknown = bu.attr_str(bu.ATTR_METHOD, "nosuch") + bu.attr_u32(bu.ATTR_OBJID, 3)
    assert bu.status_of(m2.request(bu.MSG_INVOKE, unknown, peer=3)[-1]) == 3
    m2.close()
    client = Raw(broker.path)
    client.request(bu.MSG_PING)
    types = []
    while (m := m1.next(timeout=0.5)) is not None:
        f = bu.monitor_fields(m)
        types.append((u32(f[4]), f[2][0]))
    # m2's invoke in and status out, the client's hello out, ping in, data and status out
    assert types == [(5, 0), (1, 1), (0, 1), (3, 0), (2, 1), (1, 1)]
    m1.close()
    client.close()
