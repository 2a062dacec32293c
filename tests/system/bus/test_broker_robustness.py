"""The broker against hostile and unprivileged clients: a client that sends a
malformed, truncated, oversized or lying message is disconnected (or simply
gone) while the broker keeps serving everyone else; a client that is not root
gets the access rules of a broker without ACL files."""

import os
import struct
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import busutil as bu  # noqa: E402
from busutil import request  # noqa: E402

MAX_BLOB = 1024 * 1024
PING = bu.message(bu.MSG_PING, 1, 0)


def header(mtype, blob_len, seq=1, peer=0, version=0):
    return struct.pack(">BBHII", version, mtype, seq, peer, blob_len)


# (name, bytes the bad client sends, whether it then hangs up itself)
HOSTILE = [
    ("blob length below its own header", header(bu.MSG_PING, 3), False),
    ("blob length zero", header(bu.MSG_LOOKUP, 0), False),
    ("blob longer than 1 MiB", header(bu.MSG_PING, MAX_BLOB + 4) + b"\0" * 64, False),
    ("length field with the extended bit", header(bu.MSG_PING, 0x80FFFFFF), False),
    ("attribute longer than the blob",
     header(bu.MSG_LOOKUP, 12) + struct.pack(">I", (bu.ATTR_OBJPATH << 24) | 40) + b"abc\0", False),
    ("attribute shorter than its header",
     header(bu.MSG_INVOKE, 12) + struct.pack(">I", (bu.ATTR_OBJID << 24) | 2) + b"\0" * 4, False),
    ("dangling bytes after the last attribute",
     header(bu.MSG_ADD_OBJECT, 18) + bu.attr_str(bu.ATTR_OBJPATH, "abcdefg") + b"\0\0", False),
    ("garbage", b"\xff" * 1024, False),
    ("truncated header", PING[:7], True),
    ("truncated body", header(bu.MSG_PING, 64) + b"\0" * 20, True),
    ("length that promises more than comes", header(bu.MSG_INVOKE, 0x1000) + bu.attr_u32(bu.ATTR_OBJID, 5), True),
]


@pytest.fixture
def bus():
    with bu.Broker() as broker, bu.owner(broker.path, "probe"):
        yield broker


def ping_works(conn, seq=7):
    conn.send(bu.message(bu.MSG_PING, seq, 0))
    data, _ = conn.recv()
    status, _ = conn.recv()
    return data[1] == bu.MSG_DATA and bu.status_of(status) == 0


def cli(broker, *args, **kw):
    return subprocess.run([bu.cli_path(), "-s", broker.path, *args], capture_output=True, text=True,
                          timeout=30, **kw)


@pytest.mark.parametrize("name,payload,hangs_up", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_client_leaves_others_served(bus, name, payload, hangs_up):
    bystander = bus.connect()
    assert bystander.recv() is not None  # HELLO
    bad = bus.connect()
    assert bad.recv() is not None
    bad.send(payload)
    if hangs_up:
        bad.close()
    else:
        assert bad.closed_by_peer(), f"{name}: the broker kept the connection"
        bad.close()
    assert bus.alive()
    assert ping_works(bystander)
    r = cli(bus, "call", "probe", "ping", '{"host":"x","count":7}', "-S")
    assert r.returncode == 0 and r.stdout.startswith('{"host":"x"'), r.stderr
    bystander.close()


def test_largest_message_is_served(bus):
    """A message of exactly the limit is fine, both ways."""
    conn = bus.connect()
    assert conn.recv() is not None
    payload = bu.attr(bu.ATTR_DATA, b"\0" * (MAX_BLOB - 8))
    conn.send(bu.message(bu.MSG_PING, 3, 0, payload))
    data, _ = conn.recv(timeout=10)
    assert len(data) == 8 + MAX_BLOB and data[1] == bu.MSG_DATA
    status, _ = conn.recv()
    assert bu.status_of(status) == 0
    conn.close()


def test_version_byte_is_not_checked(bus):
    conn = bus.connect()
    assert conn.recv() is not None
    conn.send(header(bu.MSG_PING, 4, version=9))
    data, _ = conn.recv()
    assert data[1] == bu.MSG_DATA
    conn.close()


def test_client_that_never_reads_does_not_stall_the_broker(bus):
    """Calls keep flowing while one client lets its replies pile up."""
    hog = bus.connect()
    assert hog.recv() is not None
    flood = bu.message(bu.MSG_PING, 1, 0, bu.attr(bu.ATTR_DATA, b"x" * 60000))
    hog.sock.settimeout(0.5)
    try:
        for _ in range(100):
            hog.send(flood)
    except TimeoutError:
        pass  # the broker stops reading a client that does not take its answers
    r = cli(bus, "call", "probe", "ping", '{"host":"x"}')
    assert r.returncode == 0, r.stderr
    assert bus.alive()
    hog.close()


# --- a caller that is not root ---

NOBODY = 65534


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def run_as_nobody(check):
    """Runs check() in a child that dropped to uid/gid 65534; returns its error text."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            as_nobody()
            check()
            msg = b""
        except BaseException as e:  # report everything to the parent
            msg = repr(e).encode() or b"failed"
        os.write(w, msg)
        os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        err = f.read().decode()
    os.waitpid(pid, 0)
    return err


def probe_id(broker):
    conn = broker.connect()
    conn.recv()
    conn.send(bu.message(bu.MSG_LOOKUP, 1, 0, bu.attr_str(bu.ATTR_OBJPATH, "probe")))
    data, _ = conn.recv()
    conn.close()
    return struct.unpack(">I", bu.parse_attrs(data)[bu.ATTR_OBJID])[0]


@pytest.fixture
def open_bus(bus):
    os.chmod(bus.dir, 0o755)  # let the unprivileged caller reach the socket
    return bus


def test_unprivileged_raw_client(open_bus):
    target = probe_id(open_bus)

    def check():
        conn = open_bus.connect()
        assert conn.recv() is not None
        publish = request(conn, bu.MSG_ADD_OBJECT, 1, attrs=bu.attr_str(bu.ATTR_OBJPATH, "mine"))
        assert len(publish) == 1 and bu.status_of(publish[0]) == 2, "publish"
        everything = request(conn, bu.MSG_LOOKUP, 2)
        assert len(everything) == 1 and bu.status_of(everything[0]) == 0, "lookup all"
        one = request(conn, bu.MSG_LOOKUP, 3, attrs=bu.attr_str(bu.ATTR_OBJPATH, "probe"))
        assert len(one) == 1 and bu.status_of(one[0]) == 0, "lookup probe"
        call = request(conn, bu.MSG_INVOKE, 4, target,
                       bu.attr_u32(bu.ATTR_OBJID, target) + bu.attr_str(bu.ATTR_METHOD, "ping")
                       + bu.attr(bu.ATTR_DATA, b""))
        assert len(call) == 1 and bu.status_of(call[0]) == 6, "invoke"
        handler = request(conn, bu.MSG_ADD_OBJECT, 5)
        assert len(handler) == 2 and bu.status_of(handler[1]) == 0, "nameless object"
        hid = struct.unpack(">I", bu.parse_attrs(handler[0])[bu.ATTR_OBJID])[0]
        data = bu.attr(bu.ATTR_DATA, b"")
        reg = request(conn, bu.MSG_INVOKE, 6, 1, bu.attr_u32(bu.ATTR_OBJID, 1)
                      + bu.attr_str(bu.ATTR_METHOD, "register") + data)
        assert bu.status_of(reg[-1]) == 2, "register without arguments"
        del hid
        conn.close()

    assert run_as_nobody(check) == ""
    assert open_bus.alive()


def test_unprivileged_cli(open_bus):
    listing = cli(open_bus, "list", preexec_fn=as_nobody)
    assert (listing.returncode, listing.stdout) == (0, "")
    # An empty lookup leaves the CLI without an object id: the call itself fails.
    call = cli(open_bus, "call", "probe", "ping", '{"host":"x"}', preexec_fn=as_nobody)
    assert call.returncode == 252
    assert call.stderr == 'Command failed: ubus call probe ping {"host":"x"} (Not found)\n'
    send = cli(open_bus, "send", "custom.event", '{"a":1}', preexec_fn=as_nobody)
    assert (send.returncode, send.stderr) == (6, "Command failed: Permission denied\n")


# --- object and type bookkeeping beyond the captures ---

def obj_attrs(answers):
    """{attr id: int} of the DATA answer in answers."""
    data = next(a for a in answers if a[1] == bu.MSG_DATA)
    return {k: struct.unpack(">I", v)[0] for k, v in bu.parse_attrs(data).items() if len(v) == 4}


def test_types_are_shared_and_freed_with_their_last_object():
    with bu.Broker() as broker:
        a = broker.connect()
        a.recv()
        sig = bu.attr(bu.ATTR_SIGNATURE, bu.bm_table("m"))
        first = request(a, bu.MSG_ADD_OBJECT, 1, attrs=bu.attr_str(bu.ATTR_OBJPATH, "one") + sig)
        ids = obj_attrs(first)
        type_id = ids[bu.ATTR_OBJTYPE]
        second = request(a, bu.MSG_ADD_OBJECT, 2, attrs=bu.attr_str(bu.ATTR_OBJPATH, "two")
                         + bu.attr_u32(bu.ATTR_OBJTYPE, type_id))
        assert bu.ATTR_OBJTYPE not in obj_attrs(second)  # reused, not created
        listed = request(a, bu.MSG_LOOKUP, 3, attrs=bu.attr_str(bu.ATTR_OBJPATH, "two"))
        assert obj_attrs(listed)[bu.ATTR_OBJTYPE] == type_id
        unknown = request(a, bu.MSG_ADD_OBJECT, 4, attrs=bu.attr_str(bu.ATTR_OBJPATH, "three")
                          + bu.attr_u32(bu.ATTR_OBJTYPE, type_id ^ 1))
        assert [bu.status_of(m) for m in unknown] == [2]

        b = broker.connect()
        b.recv()
        stolen = request(b, bu.MSG_REMOVE_OBJECT, 1, attrs=bu.attr_u32(bu.ATTR_OBJID, ids[bu.ATTR_OBJID]))
        assert [bu.status_of(m) for m in stolen] == [6]

        gone = request(a, bu.MSG_REMOVE_OBJECT, 5, attrs=bu.attr_u32(bu.ATTR_OBJID, ids[bu.ATTR_OBJID]))
        assert bu.ATTR_OBJTYPE not in obj_attrs(gone)  # "two" still uses the type
        last = request(a, bu.MSG_REMOVE_OBJECT, 6,
                       attrs=bu.attr_u32(bu.ATTR_OBJID, obj_attrs(second)[bu.ATTR_OBJID]))
        assert obj_attrs(last)[bu.ATTR_OBJTYPE] == type_id
        again = request(a, bu.MSG_ADD_OBJECT, 7, attrs=bu.attr_str(bu.ATTR_OBJPATH, "four")
                        + bu.attr_u32(bu.ATTR_OBJTYPE, type_id))
        assert [bu.status_of(m) for m in again] == [2]
        a.close()
        b.close()


def test_listing_waits_for_a_slow_reader():
    """A listing far beyond the transmit limit arrives whole once the client reads."""
    with bu.Broker() as broker:
        publisher = broker.connect()
        publisher.recv()
        big = bu.attr(bu.ATTR_SIGNATURE, b"".join(bu.bm_table(f"m{i:04d}" + "x" * 200) for i in range(40)))
        count = 300
        for i in range(count):
            answers = request(publisher, bu.MSG_ADD_OBJECT, i + 1,
                              attrs=bu.attr_str(bu.ATTR_OBJPATH, f"obj{i:04d}") + big)
            assert bu.status_of(answers[-1]) == 0
        reader = broker.connect()
        reader.recv()
        reader.send(bu.message(bu.MSG_LOOKUP, 9, 0))
        # Meanwhile the reader does not read; a call of another client goes on.
        ping = broker.connect()
        ping.recv()
        assert ping_works(ping)
        paths = []
        while True:
            data, _ = reader.recv(timeout=10)
            if data[1] == bu.MSG_STATUS:
                assert bu.status_of(data) == 0
                break
            paths.append(bu.parse_attrs(data)[bu.ATTR_OBJPATH])
        assert paths == [f"obj{i:04d}\0".encode() for i in range(count)]
        for conn in (publisher, reader, ping):
            conn.close()
