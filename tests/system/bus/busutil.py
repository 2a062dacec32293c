"""Helpers of the bus tests: the captured exchanges, a bundled broker on a
private socket, raw socket clients and a structural comparison of messages
whose random ids differ from run to run."""

import array
import contextlib
import os
import pathlib
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
VECTORS = HERE / "vectors"

MSG_HELLO, MSG_STATUS, MSG_DATA, MSG_PING, MSG_LOOKUP, MSG_INVOKE, MSG_ADD_OBJECT, MSG_REMOVE_OBJECT = range(8)
ATTR_STATUS, ATTR_OBJPATH, ATTR_OBJID, ATTR_METHOD, ATTR_OBJTYPE, ATTR_SIGNATURE, ATTR_DATA = range(1, 8)
ATTR_TARGET = 8
MSG_SUBSCRIBE, MSG_UNSUBSCRIBE, MSG_NOTIFY = 8, 9, 10
STATUS_NOT_SUPPORTED = 8
# Ids below this are the broker's own objects or "none"; they never vary.
FIRST_RANDOM_ID = 1024


def build_dir():
    return pathlib.Path(os.environ.get("DIAG_BUILD_DIR", HERE.parents[2] / "build"))


def emulator():
    """What runs the build's programs: nothing for a native build, the
    user-mode emulator (DIAG_EMULATOR, a command prefix) for a cross build."""
    return shlex.split(os.environ.get("DIAG_EMULATOR", ""))


def ubusd_path():
    return str(build_dir() / "bus" / "ubusd")


def cli_path():
    return str(build_dir() / "bus" / "ubus")


def driver_path(name):
    return str(build_dir() / "drivers" / name)


# --- captured exchanges ---

class Captured:
    def __init__(self, index, src, dst, data, fd):
        self.index, self.src, self.dst, self.data, self.fd = index, src, dst, data, fd

    @property
    def type(self):
        return self.data[1]

    def __repr__(self):
        return f"msg {self.index} {self.src}->{self.dst} type {self.type}"


def load_vector(name):
    """Messages of a capture file, in time order."""
    text = (VECTORS / name).read_text()
    msgs = []
    for part in re.split(r"^# --- msg(?= \d)", text, flags=re.M)[1:]:
        first, _, rest = part.partition("\n")
        m = re.match(r"\s*(\d+): (\w+) -> (\w+) :", first)
        assert m, first
        hexbytes = []
        for line in rest.splitlines():
            hexbytes += line.split("#", 1)[0].split()
        data = bytes(int(h, 16) for h in hexbytes)
        msgs.append(Captured(int(m.group(1)), m.group(2), m.group(3), data, "WITH SCM_RIGHTS" in first))
    return msgs


def vector_files():
    return sorted(p.name for p in VECTORS.glob("[0-9][0-9]-*.txt"))


# --- structure of a message: where the random ids sit ---

def _pad4(n):
    return (n + 3) & ~3


def _attrs(data, start, end):
    """(offset, id, extended, length) of each attribute in data[start:end]."""
    off = start
    while off + 4 <= end:
        (word,) = struct.unpack_from(">I", data, off)
        length = word & 0xFFFFFF
        if length < 4 or off + length > end:
            return
        yield off, (word >> 24) & 0x7F, bool(word & 0x80000000), length
        off += _pad4(length)


MSG_MONITOR = 11
ATTR_SUBSCRIBERS = 11
MONITOR_CLIENT, MONITOR_PEER, MONITOR_TYPE, MONITOR_DATA = 0, 1, 4, 5


def _attr_id_offsets(data, start, end):
    """Id words among the message attributes in data[start:end]."""
    offsets = []
    for off, aid, ext, length in _attrs(data, start, end):
        if ext:
            continue
        if aid in (ATTR_OBJID, ATTR_OBJTYPE, ATTR_TARGET) and length == 8:
            offsets.append(off + 4)
        if aid == ATTR_SUBSCRIBERS:
            offsets += [coff + 4 for coff, _, cext, clen in _attrs(data, off + 4, off + length)
                        if not cext and clen == 8]
        if aid == ATTR_DATA:
            for coff, ctype, cext, clen in _attrs(data, off + 4, off + length):
                if not cext or ctype != 5:
                    continue
                (namelen,) = struct.unpack_from(">H", data, coff + 4)
                name = data[coff + 6:coff + 6 + namelen]
                payload = coff + 4 + _pad4(2 + namelen + 1)
                if name in (b"id", b"object") and payload + 4 <= coff + clen:
                    offsets.append(payload)
    return offsets


def _monitor_id_offsets(data):
    """A monitor's copy: the client and header peer it names, and the ids
    inside the copied attributes."""
    offsets = []
    for off, aid, ext, length in _attrs(data, 12, len(data)):
        if ext:
            continue
        if aid in (MONITOR_CLIENT, MONITOR_PEER) and length == 8:
            offsets.append(off + 4)
        if aid == MONITOR_DATA:
            offsets += _attr_id_offsets(data, off + 4, off + length)
    return offsets


def id_offsets(data):
    """Offsets of 4-byte words that hold client, object or type ids: the
    header peer, OBJID/OBJTYPE/TARGET, the SUBSCRIBERS list, the "id"/"object"
    members of a DATA table (events and event registrations), and all of that
    inside a monitor's copy."""
    offsets = [4]
    if len(data) < 12:
        return offsets
    if data[1] == MSG_MONITOR:
        return offsets + _monitor_id_offsets(data)
    return offsets + _attr_id_offsets(data, 12, len(data))


def monitor_copied_type(data):
    """Type of the message a MONITOR message copies, None for other messages."""
    if len(data) < 12 or data[1] != MSG_MONITOR:
        return None
    for off, aid, ext, length in _attrs(data, 12, len(data)):
        if not ext and aid == MONITOR_TYPE and length == 8:
            return struct.unpack_from(">I", data, off + 4)[0]
    return None


class IdMap:
    """Captured id -> id of this run, bound on first sight, one to one."""

    def __init__(self):
        self.cap2act, self.act2cap = {}, {}

    def bind(self, cap, act):
        if cap < FIRST_RANDOM_ID:
            return cap == act
        if cap in self.cap2act:
            return self.cap2act[cap] == act
        if act in self.act2cap:
            return False
        self.cap2act[cap], self.act2cap[act] = act, cap
        return True

    def actual(self, cap):
        return self.cap2act.get(cap, cap)


def assert_matches(captured, actual, ids, what=""):
    """actual must equal the captured bytes except for consistently renamed ids."""
    cap = captured.data
    assert len(actual) == len(cap), f"{what}{captured}: length {len(actual)} != {len(cap)}\n" \
        f"  got  {actual.hex(' ')}\n  want {cap.hex(' ')}"
    offsets = id_offsets(cap)
    mask = bytearray(cap)
    got = bytearray(actual)
    for off in offsets:
        (c,) = struct.unpack_from(">I", cap, off)
        (a,) = struct.unpack_from(">I", actual, off)
        assert ids.bind(c, a), f"{what}{captured}: id at {off} is {a:#x}, capture {c:#x} is bound to " \
            f"{ids.cap2act.get(c, 'nothing'):}"
        got[off:off + 4] = mask[off:off + 4]
    assert bytes(got) == cap, f"{what}{captured}: bytes differ\n  got  {actual.hex(' ')}\n  want {cap.hex(' ')}"


def substitute_ids(captured, ids):
    """The captured client bytes with the ids of this run."""
    data = bytearray(captured.data)
    for off in id_offsets(captured.data):
        (c,) = struct.unpack_from(">I", data, off)
        struct.pack_into(">I", data, off, ids.actual(c))
    return bytes(data)


# --- sockets ---

class Conn:
    """One stream connection speaking whole messages, with optional fds."""

    def __init__(self, sock):
        self.sock = sock

    @classmethod
    def connect_as(cls, path, uid, gid, groups=(), timeout=5.0):
        """A connection made by a child running as uid/gid with the given
        supplementary groups; the broker knows a peer by who connected."""
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                mine.close()
                os.setgroups(list(groups))
                os.setgid(gid)
                os.setuid(uid)
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(timeout)
                s.connect(path)
                # Once HELLO is there the broker has read our groups.
                s.recv(1, socket.MSG_PEEK)
                socket.send_fds(theirs, [b"x"], [s.fileno()])
                status = 0
            finally:
                os._exit(status)
        theirs.close()
        try:
            _, fds, _, _ = socket.recv_fds(mine, 1, 1)
        finally:
            os.waitpid(pid, 0)
            mine.close()
        assert fds, "the child could not connect"
        s = socket.socket(fileno=fds[0])
        s.settimeout(timeout)
        return cls(s)

    @classmethod
    def connect(cls, path, timeout=5.0):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(path)
        return cls(s)

    def close(self):
        self.sock.close()

    def send(self, data, fd=None):
        if fd is None:
            self.sock.sendall(data)
            return
        n = self.sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))])
        if n < len(data):
            self.sock.sendall(data[n:])

    def _recv_exact(self, n, fds):
        buf = b""
        while len(buf) < n:
            chunk, anc, _, _ = self.sock.recvmsg(n - len(buf), socket.CMSG_SPACE(16))
            for level, kind, payload in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    a = array.array("i")
                    a.frombytes(payload[:len(payload) - len(payload) % a.itemsize])
                    fds.extend(a)
            if not chunk:
                raise EOFError("connection closed")
            buf += chunk
        return buf

    def recv(self, timeout=3.0):
        """(bytes, [fds]) of the next message; None when nothing came in time."""
        self.sock.settimeout(timeout)
        fds = []
        try:
            head = self._recv_exact(12, fds)
        except (socket.timeout, BlockingIOError):
            return None
        self.sock.settimeout(5.0)
        (blob_len,) = struct.unpack_from(">I", head, 8)
        body = self._recv_exact((blob_len & 0xFFFFFF) - 4, fds)
        return head + body, fds

    def closed_by_peer(self, timeout=3.0):
        """True once the peer has closed (EOF or reset) within timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False


def message(mtype, seq, peer, attrs=b""):
    return struct.pack(">BBHII", 0, mtype, seq, peer, 4 + len(attrs)) + attrs


def attr(aid, payload):
    data = struct.pack(">I", (aid << 24) | (4 + len(payload))) + payload
    return data + b"\0" * (_pad4(len(data)) - len(data))


def attr_u32(aid, value):
    return attr(aid, struct.pack(">I", value))


def attr_str(aid, text):
    return attr(aid, text.encode() + b"\0")


def _blobmsg(btype, name, payload):
    head = struct.pack(">H", len(name)) + name.encode() + b"\0"
    head += b"\0" * (_pad4(len(head)) - len(head))
    data = struct.pack(">I", 0x80000000 | (btype << 24) | (4 + len(head) + len(payload))) + head + payload
    return data + b"\0" * (_pad4(len(data)) - len(data))


def bm_u32(name, value):
    return _blobmsg(5, name, struct.pack(">I", value))


def bm_str(name, text):
    return _blobmsg(3, name, text.encode() + b"\0")


def bm_table(name, *children):
    return _blobmsg(2, name, b"".join(children))


def parse_attrs(data):
    """{id: payload} of a whole message's attributes (last wins)."""
    out = {}
    for off, aid, _, length in _attrs(data, 12, len(data)):
        out[aid] = data[off + 4:off + length]
    return out


def status_of(data):
    return struct.unpack(">I", parse_attrs(data)[ATTR_STATUS])[0]


def request(conn, mtype, seq, peer=0, attrs=b""):
    """Sends a request; returns the answers up to and including the STATUS."""
    conn.send(message(mtype, seq, peer, attrs))
    answers = []
    while True:
        data, _ = conn.recv()
        answers.append(data)
        if data[1] == MSG_STATUS:
            return answers


# --- processes ---

class Broker:
    """The bundled ubusd on a socket in a private directory, reading ACL
    files from acl_dir (by default none: the machine's own must not count)."""

    def __init__(self, acl_dir=None, prefix=()):
        self.dir = tempfile.mkdtemp(prefix="ubusd-test-")
        # Clients of other users must reach the socket.
        os.chmod(self.dir, 0o755)
        self.path = os.path.join(self.dir, "ubus.sock")
        self.acl_dir = str(acl_dir) if acl_dir else self.dir
        self.prefix = list(prefix)
        self.proc = None
        self.stderr = ""

    def __enter__(self):
        command = self.prefix + emulator() + [ubusd_path(), "-s", self.path, "-A", self.acl_dir]
        self.proc = subprocess.Popen(command, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 5
        while not os.path.exists(self.path):
            assert self.proc.poll() is None, self.proc.stderr.read().decode()
            assert time.monotonic() < deadline, "ubusd did not create its socket"
            time.sleep(0.01)
        # The socket file appears at bind(), a moment before listen().
        while True:
            try:
                Conn.connect(self.path).close()
                break
            except ConnectionRefusedError:
                assert time.monotonic() < deadline, "ubusd does not accept connections"
                time.sleep(0.01)
        return self

    def connect(self):
        return Conn.connect(self.path)

    def connect_as(self, uid, gid, groups=()):
        return Conn.connect_as(self.path, uid, gid, groups)

    def reload(self):
        self.proc.send_signal(signal.SIGHUP)

    def alive(self):
        return self.proc.poll() is None

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stderr.close()
        self.stderr = err
        shutil.rmtree(self.dir, ignore_errors=True)
        # Sanitizer builds report faults of the broker on its stderr.
        assert "Sanitizer" not in err and "runtime error" not in err, err


def watch_traffic(broker_path):
    """A raw monitor of the broker: (connection, its client id)."""
    conn = Conn.connect(broker_path)
    hello, _ = conn.recv()
    (client,) = struct.unpack_from(">I", hello, 4)
    add = attr_u32(ATTR_OBJID, 3) + attr_str(ATTR_METHOD, "add")
    conn.send(message(MSG_INVOKE, 1, 3, add))
    while True:
        data, _ = conn.recv()
        if data[1] == MSG_STATUS:
            assert status_of(data) == 0
            return conn, client


def monitor_fields(data):
    """{attribute id: payload} of a MONITOR message."""
    return {aid: data[off + 4:off + length] for off, aid, _, length in _attrs(data, 12, len(data))}


def wait_for_monitor(watcher, own_id):
    """Returns once another client's monitor registration was answered."""
    while True:
        got = watcher.recv(timeout=10)
        assert got is not None, "no other monitor registered"
        f = monitor_fields(got[0])
        client = struct.unpack(">I", f[MONITOR_CLIENT])[0]
        peer = struct.unpack(">I", f[MONITOR_PEER])[0]
        mtype = struct.unpack(">I", f[MONITOR_TYPE])[0]
        if client != own_id and peer == 3 and mtype == MSG_STATUS and f[2] == b"\x01":
            return


@contextlib.contextmanager
def owner(broker_path, *objects):
    """bus_owner serving the given objects; returns once they are registered."""
    proc = subprocess.Popen(emulator() + [driver_path("bus_owner"), "-s", broker_path, *objects],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line == "ready\n", proc.stderr.read()
        yield proc
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
