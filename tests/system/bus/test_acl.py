"""The broker's ACL files: the packaged rules as the callers' group, the
daemon's account, an outsider (all uid 65534 but the daemon) and root; the
file rules, reloading, and the CLI outputs recorded for a non-root user.

The accounts the packaged files name exist only in the broker's private
mount namespace (copies of /etc/passwd and /etc/group bound over the real
ones); clients connect with numeric ids."""

import json
import os
import pathlib
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import busutil as bu  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.dirname(__file__)))
from daemon_support import wait_until  # noqa: E402
from test_cli_outputs import as_pattern, run_cli  # noqa: E402

PACKAGED = pathlib.Path(__file__).resolve().parents[3] / "packaging" / "openwrt" / "diagnosticsd" / "files"
NOBODY = 65534
DAEMON_UID = 64870
CALLERS_GID = 64871
ATTR_USER, ATTR_GROUP = 12, 13
STATUS_OK, STATUS_INVALID, STATUS_NOT_FOUND, STATUS_DENIED = 0, 2, 4, 6

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as other users")


def accounts(tmp):
    """Copies of the account files that know the packaged names."""
    passwd, group = tmp / "passwd", tmp / "group"
    passwd.write_text(pathlib.Path("/etc/passwd").read_text() +
                      f"diagnosticsd:x:{DAEMON_UID}:{DAEMON_UID}::/nonexistent:/usr/sbin/nologin\n")
    group.write_text(pathlib.Path("/etc/group").read_text() +
                     f"diagnosticsd:x:{DAEMON_UID}:\ndiagnostics:x:{CALLERS_GID}:\n")
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && shift 2 && exec "$@"',
            "sh", str(passwd), str(group)]


def install_acl(acl_dir, name, text, mode=0o644):
    path = acl_dir / name
    path.write_text(text)
    os.chown(path, 0, 0)
    os.chmod(path, mode)
    return path


class Client:
    """A raw connection with its own sequence numbers."""

    def __init__(self, conn):
        self.conn, self.seq = conn, 0
        assert conn.recv() is not None, "no HELLO"

    def send(self, mtype, peer, attrs):
        self.seq += 1
        self.conn.send(bu.message(mtype, self.seq, peer, attrs))

    def answer(self):
        """Messages up to and including the STATUS."""
        got = []
        while True:
            m = self.conn.recv()
            assert m is not None, "no STATUS"
            got.append(m[0])
            if m[0][1] == bu.MSG_STATUS:
                return got

    def request(self, mtype, peer, attrs):
        self.send(mtype, peer, attrs)
        got = self.answer()
        return bu.status_of(got[-1]), got[:-1]

    def publish(self, path, *methods):
        sig = b"".join(bu.bm_table(m, bu.bm_u32("host", 3)) for m in methods)
        attrs = (bu.attr_str(bu.ATTR_OBJPATH, path) if path else b"") + \
            (bu.attr(bu.ATTR_SIGNATURE, sig) if path else b"")
        status, data = self.request(bu.MSG_ADD_OBJECT, 0, attrs)
        return status, struct.unpack(">I", bu.parse_attrs(data[0])[bu.ATTR_OBJID])[0] if data else None

    def event_object(self, method, payload):
        data = bu.attr(bu.ATTR_DATA, payload)
        return self.request(bu.MSG_INVOKE, 1, bu.attr_u32(bu.ATTR_OBJID, 1) + bu.attr_str(bu.ATTR_METHOD, method)
                            + data)[0]

    def listen(self, pattern):
        _, handler = self.publish(None)
        return self.event_object("register", bu.bm_u32("object", handler) + bu.bm_str("pattern", pattern))

    def send_event(self, name):
        return self.event_object("send", bu.bm_str("id", name) + bu.bm_table("data"))

    def lookup(self):
        status, data = self.request(bu.MSG_LOOKUP, 0, b"")
        assert status == STATUS_OK
        seen = {}
        for d in data:
            a = bu.parse_attrs(d)
            sig = bu._attrs(a[bu.ATTR_SIGNATURE], 0, len(a[bu.ATTR_SIGNATURE]))
            names = [a[bu.ATTR_SIGNATURE][off + 6:off + 6 + struct.unpack_from(">H", a[bu.ATTR_SIGNATURE], off + 4)[0]]
                     .decode() for off, _, _, _ in sig]
            seen[a[bu.ATTR_OBJPATH][:-1].decode()] = names
        return seen

    def close(self):
        self.conn.close()


class Bus:
    def __init__(self, broker):
        self.broker = broker
        self.daemon = Client(broker.connect_as(DAEMON_UID, DAEMON_UID))
        self.root = Client(broker.connect())
        status, self.diag_id = self.daemon.publish("diagnosticsd", "ping", "tracert")
        assert status == STATUS_OK, "the daemon's account may publish its object"
        status, self.other_id = self.root.publish("other", "get")
        assert status == STATUS_OK
        self.owners = {self.diag_id: self.daemon, self.other_id: self.root}

    def client(self, who):
        if who == "root":
            return Client(self.broker.connect())
        if who == "daemon":
            return Client(self.broker.connect_as(DAEMON_UID, DAEMON_UID))
        groups = [CALLERS_GID] if who == "caller" else []
        return Client(self.broker.connect_as(NOBODY, NOBODY, groups))

    def call(self, c, path, method):
        """The caller's status; a forwarded call is answered 0 by its owner."""
        obj = self.diag_id if path == "diagnosticsd" else self.other_id
        owner = self.owners[obj]
        c.send(bu.MSG_INVOKE, obj, bu.attr_u32(bu.ATTR_OBJID, obj) + bu.attr_str(bu.ATTR_METHOD, method))
        ready, _, _ = select.select([c.conn.sock, owner.conn.sock], [], [], 5)
        assert ready, "neither an answer nor a forwarded call"
        if owner.conn.sock in ready:
            inv = self.forwarded(owner)
            hdr = struct.unpack(">BBHII", inv[:12])
            owner.conn.send(bu.message(bu.MSG_STATUS, hdr[2], hdr[3],
                                       bu.attr_u32(bu.ATTR_STATUS, 0) + bu.attr_u32(bu.ATTR_OBJID, obj)))
        return bu.status_of(c.answer()[-1])

    @staticmethod
    def forwarded(owner):
        """The next call forwarded to owner; the broker's has-subscribers
        notices that earlier subscriptions left behind are passed over."""
        while True:
            inv = owner.conn.recv()[0]
            if inv[1] != bu.MSG_NOTIFY:
                return inv

    def subscribe(self, c, path):
        _, sub = c.publish(None)
        target = self.diag_id if path == "diagnosticsd" else self.other_id
        return c.request(bu.MSG_SUBSCRIBE, 0, bu.attr_u32(bu.ATTR_OBJID, sub) + bu.attr_u32(bu.ATTR_TARGET, target))[0]


@pytest.fixture(scope="module")
def bus():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        acl_dir = tmp / "acl.d"
        acl_dir.mkdir()
        for src in PACKAGED.glob("*.acl.json"):
            install_acl(acl_dir, src.name.replace(".acl.json", ".json"), src.read_text())
        with bu.Broker(acl_dir, prefix=accounts(tmp)) as broker:
            yield Bus(broker)


def packaged_grant(key, name):
    for src in PACKAGED.glob("*.acl.json"):
        rules = json.loads(src.read_text())
        if rules.get("group") == "diagnostics" and any(
                p == name or (p.endswith("*") and name.startswith(p[:-1])) for p in rules.get(key, [])):
            return True
    return False


# (who, operation, argument(s), expected status)
CASES = [
    ("caller", "call", ("diagnosticsd", "ping"), STATUS_OK),
    ("caller", "call", ("diagnosticsd", "tracert"), STATUS_OK),
    ("caller", "call", ("other", "get"), STATUS_DENIED),
    ("outsider", "call", ("diagnosticsd", "ping"), STATUS_DENIED),
    ("daemon", "call", ("diagnosticsd", "ping"), STATUS_DENIED),
    ("root", "call", ("other", "get"), STATUS_OK),
    ("caller", "list", (), {"diagnosticsd": ["ping", "tracert"]}),
    ("outsider", "list", (), {}),
    ("root", "list", (), {"diagnosticsd": ["ping", "tracert"], "other": ["get"]}),
    ("caller", "publish", ("diagnosticsd.x",), STATUS_INVALID),
    ("daemon", "publish", ("other.x",), STATUS_INVALID),
    ("root", "publish", ("root.x",), STATUS_OK),
    ("caller", "subscribe", ("diagnosticsd",), STATUS_OK),
    ("caller", "subscribe", ("other",), STATUS_NOT_FOUND),
    ("outsider", "subscribe", ("diagnosticsd",), STATUS_NOT_FOUND),
    ("daemon", "send", ("diagnosticsd.ping",), STATUS_OK),
    ("daemon", "send", ("diagnosticsd.tracert",), STATUS_OK),
    ("daemon", "send", ("other.event",), STATUS_DENIED),
    ("caller", "send", ("diagnosticsd.ping",), STATUS_DENIED),
    ("root", "send", ("ubus.object.add",), STATUS_DENIED),
    ("root", "send", ("other.event",), STATUS_OK),
    ("caller", "listen", ("diagnosticsd.*",), STATUS_OK if packaged_grant("listen", "diagnosticsd.") else STATUS_DENIED),
    ("caller", "listen", ("*",), STATUS_DENIED),
    ("outsider", "listen", ("diagnosticsd.*",), STATUS_DENIED),
    ("daemon", "listen", ("diagnosticsd.*",), STATUS_DENIED),
    ("root", "listen", ("*",), STATUS_OK),
]


@pytest.mark.parametrize("who,op,args,expected", CASES,
                         ids=[f"{c[0]}-{c[1]}-{'-'.join(c[2]) or 'all'}" for c in CASES])
def test_packaged_acl(bus, who, op, args, expected):
    c = bus.client(who)
    try:
        if op == "call":
            got = bus.call(c, *args)
        elif op == "list":
            got = c.lookup()
        elif op == "publish":
            got = c.publish(args[0], "m")[0]
        elif op == "subscribe":
            got = bus.subscribe(c, *args)
        elif op == "send":
            got = c.send_event(*args)
        else:
            got = c.listen(*args)
        assert got == expected
    finally:
        c.close()


def test_forwarded_call_names_the_caller(bus):
    c = bus.client("caller")
    try:
        c.send(bu.MSG_INVOKE, bus.diag_id,
               bu.attr_u32(bu.ATTR_OBJID, bus.diag_id) + bu.attr_str(bu.ATTR_METHOD, "ping"))
        inv = bus.forwarded(bus.daemon)
        attrs = bu.parse_attrs(inv)
        # USER and GROUP: the names of the caller's uid and primary gid.
        assert (attrs[ATTR_USER], attrs[ATTR_GROUP]) == (b"nobody\0", b"nogroup\0")
        seq, peer = struct.unpack_from(">HI", inv, 2)
        bus.daemon.conn.send(bu.message(bu.MSG_STATUS, seq, peer, bu.attr_u32(bu.ATTR_STATUS, 0) +
                                        bu.attr_u32(bu.ATTR_OBJID, bus.diag_id)))
        assert bu.status_of(c.answer()[-1]) == STATUS_OK
    finally:
        c.close()


# ---- files, reloading -------------------------------------------------------

RULE = '{"user":"nobody","access":{"probe":{"methods":["ping"]}}}'


@pytest.fixture
def acl_broker(tmp_path):
    acl_dir = tmp_path / "acl.d"
    acl_dir.mkdir()
    broker = bu.Broker(acl_dir)
    broker.acl_dir_path = acl_dir
    return broker


def lookup_as_nobody(broker):
    c = Client(broker.connect_as(NOBODY, NOBODY))
    try:
        return c.lookup()
    finally:
        c.close()


# file name, content, mode, owner (uid, gid), whether it is used, the log line
FILE_CASES = [
    ("good.json", RULE, 0o644, (0, 0), True, "loading {path}"),
    ("mode0600.json", RULE, 0o600, (0, 0), True, "loading {path}"),
    ("mode0654.json", RULE, 0o654, (0, 0), True, "loading {path}"),
    ("groupwrite.json", RULE, 0o664, (0, 0), False, "{path} has wrong permissions"),
    ("otherexec.json", RULE, 0o645, (0, 0), False, "{path} has wrong permissions"),
    ("usergroup.json", RULE, 0o644, (0, NOBODY), False, "{path} has wrong owner"),
    ("userowned.json", RULE, 0o644, (NOBODY, 0), False, "{path} has wrong owner"),
    ("array.json", "[" + RULE + "]", 0o644, (0, 0), False, "failed to parse {path}"),
    ("broken.json", RULE[:-1], 0o644, (0, 0), False, "failed to parse {path}"),
    ("trailing.json", RULE + " and more", 0o644, (0, 0), True, "loading {path}"),
    ("other.txt", RULE, 0o644, (0, 0), False, None),
]


@pytest.mark.parametrize("name,text,mode,owner,used,log", FILE_CASES, ids=[c[0] for c in FILE_CASES])
def test_file_rules(acl_broker, name, text, mode, owner, used, log):
    path = install_acl(acl_broker.acl_dir_path, name, text, mode)
    os.chown(path, *owner)
    with acl_broker as broker, bu.owner(broker.path, "probe"):
        assert lookup_as_nobody(broker) == ({"probe": ["ping"]} if used else {})
    if log:
        assert "ubusd: " + log.format(path=path) in broker.stderr.splitlines()


def test_reload(acl_broker):
    acl_dir = acl_broker.acl_dir_path
    with acl_broker as broker, bu.owner(broker.path, "probe"):
        listener = Client(broker.connect())
        assert listener.listen("ubus.acl.*") == STATUS_OK
        assert lookup_as_nobody(broker) == {}
        # No file at all: nothing changes, nothing is announced.
        broker.reload()
        assert listener.conn.recv(timeout=0.5) is None
        held = Client(broker.connect_as(NOBODY, NOBODY))
        install_acl(acl_dir, "rules.json", RULE)
        broker.reload()
        event = listener.conn.recv()
        assert event is not None
        attrs = bu.parse_attrs(event[0])
        assert attrs[bu.ATTR_METHOD] == b"ubus.acl.sequence\0"
        assert attrs[bu.ATTR_DATA] == bu.bm_u32("sequence", 1)
        # Rules apply at once to clients already connected.
        assert held.lookup() == {"probe": ["ping"]}
        install_acl(acl_dir, "rules.json", RULE.replace('"ping"', '"*"'))
        broker.reload()
        assert bu.parse_attrs(listener.conn.recv()[0])[bu.ATTR_DATA] == bu.bm_u32("sequence", 2)
        assert held.lookup() == {"probe": ["ping", "tracert"]}
        # The last file gone (the glob matches none): the rules stay.
        os.unlink(acl_dir / "rules.json")
        broker.reload()
        assert listener.conn.recv(timeout=0.5) is None
        assert held.lookup() == {"probe": ["ping", "tracert"]}
        held.close()
        listener.close()
        assert broker.alive()


def test_group_rules_see_supplementary_groups(tmp_path):
    acl_dir = tmp_path / "acl.d"
    acl_dir.mkdir()
    install_acl(acl_dir, "g.json", '{"group":"diagnostics","access":{"probe":{"methods":["tracert"]}}}')
    with bu.Broker(acl_dir, prefix=accounts(tmp_path)) as broker, bu.owner(broker.path, "probe"):
        for groups, seen in [([], {}), ([CALLERS_GID], {"probe": ["tracert"]}),
                             (list(range(1000, 1063)) + [CALLERS_GID], {"probe": ["tracert"]})]:
            c = Client(broker.connect_as(NOBODY, NOBODY, groups))
            assert c.lookup() == seen, groups
            c.close()


def test_peer_without_account_name_is_refused(tmp_path):
    with bu.Broker() as broker:
        conn = broker.connect_as(DAEMON_UID + 17, DAEMON_UID + 17)
        assert conn.closed_by_peer()
        conn.close()
    assert any(line.startswith("ubusd: Failed getpwuid(): ") for line in broker.stderr.splitlines()), broker.stderr


# ---- the CLI as a non-root user -------------------------------------------------

RECORDS = [json.loads(line) for line in (bu.VECTORS / "cli-outputs-acl.jsonl").read_text().splitlines() if line]


@pytest.mark.parametrize("rec", RECORDS, ids=[("tty " if r["stderr_is_tty"] else "") + " ".join(r["args"]) +
                                              (" (no ACL)" if r["acl"].startswith("none") else "")
                                              for r in RECORDS])
def test_cli_as_nobody(rec, tmp_path):
    acl_dir = tmp_path / "acl.d"
    acl_dir.mkdir()
    if not rec["acl"].startswith("none"):
        install_acl(acl_dir, "rules.json", rec["acl"])
    with bu.Broker(acl_dir) as broker, bu.owner(broker.path, "probe"):
        argv = ["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups",
                bu.cli_path(), "-s", broker.path, *rec["args"]]
        if "during" in rec:
            proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            # Registered once the CLI waits in its event loop.
            assert wait_until(lambda: open(f"/proc/{proc.pid}/wchan").read() in ("do_epoll_wait", "ep_poll"))
            for name, data in (("test.allowed", '{"a":1}'), ("test.other", '{"b":"x"}')):
                subprocess.run([bu.cli_path(), "-s", broker.path, "send", name, data], check=True)
            out, err = proc.communicate(timeout=30)
            status = proc.returncode
        else:
            status, out, err = run_cli(argv, rec["stderr_is_tty"], executable=shutil.which("setpriv"))
    assert status == rec["exit"], err
    assert re.fullmatch(as_pattern(rec["stdout"]), out, flags=re.S), out
    assert err == rec["stderr"]
