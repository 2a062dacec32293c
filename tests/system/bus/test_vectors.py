"""Replays the captured exchanges of the reference bus.

Broker side: the bundled ubusd, driven by raw socket clients that play every
client role of a capture, must send the captured bytes (ids compared
structurally). Client side: a fake broker plays the captured broker bytes to
the bundled CLI and test programs, which must send exactly the captured
client bytes."""

import os
import pathlib
import socket
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import busutil as bu  # noqa: E402

# Captures taken while "probe" was already registered by an owner that does
# not appear in them (or appears only after its registration).
NEEDS_PROBE = {"02", "03", "04", "05", "06", "07", "08", "10", "11"}


# Captures taken under an ACL file: its content (installed root-owned 0644),
# and the roles that ran as another user (uid, gid).
ACL_CAPTURES = {
    "15": ('{"user":"nobody",'
           '"access":{"probe":{"methods":["ping"]},"pub.*":{"methods":["*"]},"nobody.*":{"acl":{"level":"basic"}}},'
           '"publish":["nobody.*"],"subscribe":["probe"],"send":["test.allowed"],"listen":["test.*"]}',
           {"nobody": (65534, 65534)}),
}
def registration_of_probe():
    """The owner's HELLO, ADD_OBJECT "probe" and the answers, from capture 01."""
    return bu.load_vector("01-hello-add-object.txt")


def register_probe(path):
    conn = bu.Conn.connect(path)
    msgs = registration_of_probe()
    assert conn.recv() is not None  # HELLO
    conn.send(msgs[1].data)
    for _ in range(2):
        assert conn.recv() is not None
    return conn


def open_fd():
    """A descriptor to pass along; writing to it must not hurt the receiver."""
    return os.open("/dev/null", os.O_WRONLY)


def hello_to_come(msgs, after, conns):
    """Role of the next client a capture greets that is not connected yet."""
    for m in msgs[after:]:
        if m.type == bu.MSG_HELLO and m.dst not in conns:
            return m.dst
    return None


@pytest.mark.parametrize("name", bu.vector_files())
def test_broker_emits_captured_bytes(name):
    msgs = bu.load_vector(name)
    last = {}
    for m in msgs:
        for role in (m.src, m.dst):
            if role != "broker":
                last[role] = m.index
    acl_text, users = ACL_CAPTURES.get(name[:2], (None, {}))
    with tempfile.TemporaryDirectory() as acl_dir:
        if acl_text:
            (pathlib.Path(acl_dir) / "rules.json").write_text(acl_text)
            os.chmod(os.path.join(acl_dir, "rules.json"), 0o644)
        replay_on_broker(name, msgs, last, acl_dir, users)


def replay_on_broker(name, msgs, last, acl_dir, users):
    with bu.Broker(acl_dir) as broker:
        conns = {}
        if name[:2] in NEEDS_PROBE:
            conns["owner"] = register_probe(broker.path)
        ids = bu.IdMap()
        try:
            for m in msgs:
                if m.src == "broker":
                    if m.dst not in conns:
                        conns[m.dst] = broker.connect_as(*users[m.dst]) if m.dst in users else broker.connect()
                    if bu.monitor_copied_type(m.data) == bu.MSG_HELLO:
                        # A monitor sees the greeting of a client before that
                        # client does: the client connects now.
                        role = hello_to_come(msgs, m.index, conns)
                        if role:
                            conns[role] = broker.connect_as(*users[role]) if role in users else broker.connect()
                    got = conns[m.dst].recv()
                    assert got is not None, f"{m}: nothing received"
                    data, fds = got
                    bu.assert_matches(m, data, ids)
                    assert bool(fds) == m.fd, f"{m}: fds {fds}"
                    for fd in fds:
                        os.close(fd)
                else:
                    fd = open_fd() if m.fd else None
                    conns[m.src].send(bu.substitute_ids(m, ids), fd)
                    if fd is not None:
                        os.close(fd)
                role = m.dst if m.src == "broker" else m.src
                # A role whose part is over hangs up (captures 12 and the
                # clean-up after the CLI rely on that).
                if last[role] == m.index and role in conns and role != "owner":
                    conns.pop(role).close()
            for role, conn in conns.items():
                extra = conn.recv(timeout=0.2)
                assert extra is None, f"{role} got an unexpected message {extra[0].hex(' ')}"
        finally:
            for conn in conns.values():
                conn.close()
        assert broker.alive()


# Client programs of the captures: (capture, role, command line after -s SOCKET,
# expected exit status, expected stdout or None).
CLI = bu.cli_path
CLIENT_CASES = [
    ("01", "owner", lambda: [bu.driver_path("bus_owner"), "-s", "{sock}", "probe"], None, None),
    ("02", "cli", lambda: [CLI(), "-s", "{sock}", "list"], 0, "probe\n"),
    ("03", "cli", lambda: [CLI(), "-s", "{sock}", "-v", "list"], 0, None),
    ("04", "cli", lambda: [CLI(), "-s", "{sock}", "call", "probe", "ping", '{"host":"x","count":3}'], 0, ""),
    ("04", "owner", lambda: [bu.driver_path("bus_owner"), "-s", "{sock}", "probe"], None, None),
    ("05", "cli", lambda: [CLI(), "-s", "{sock}", "call", "probe", "ping", '{"count":3}'], 254, ""),
    ("05", "owner", lambda: [bu.driver_path("bus_owner"), "-s", "{sock}", "probe"], None, None),
    ("06", "cli", lambda: [CLI(), "-s", "{sock}", "call", "nosuch", "ping", '{"host":"x"}'], 4, ""),
    ("07", "cli", lambda: [CLI(), "-s", "{sock}", "call", "probe", "nosuch", '{"host":"x"}'], 253, ""),
    ("07", "owner", lambda: [bu.driver_path("bus_owner"), "-s", "{sock}", "probe"], None, None),
    ("08", "cli", lambda: [CLI(), "-s", "{sock}", "call", "probe", "ping", '{"host":"x","count":7}'], 0, None),
    ("08", "owner", lambda: [bu.driver_path("bus_owner"), "-s", "{sock}", "probe"], None, None),
    ("09", "owner", lambda: [bu.driver_path("bus_owner"), "-s", "{sock}", "probe"], None, None),
    ("09", "caller", lambda: [bu.driver_path("bus_caller"), "-s", "{sock}"], 0, None),
    ("11", "cli", lambda: [CLI(), "-s", "{sock}", "wait_for", "probe"], 0, ""),
    ("12", "listener", lambda: [CLI(), "-s", "{sock}", "-t", "2", "listen", "ubus.object.*"], 0,
     '{ "ubus.object.add": {"id":-714399089,"path":"evtest"} }\n'
     '{ "ubus.object.remove": {"id":-714399089,"path":"evtest"} }\n'),
]


def vector_by_number(number):
    return next(n for n in bu.vector_files() if n.startswith(number))


@pytest.mark.parametrize("number,role,argv,exit_status,stdout", CLIENT_CASES,
                         ids=[f"{c[0]}-{c[1]}" for c in CLIENT_CASES])
def test_client_emits_captured_bytes(number, role, argv, exit_status, stdout):
    msgs = [m for m in bu.load_vector(vector_by_number(number)) if role in (m.src, m.dst)]
    if msgs[0].type != bu.MSG_HELLO:
        # The owner registered before the capture started.
        msgs = registration_of_probe() + msgs
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "fake.sock")
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen(1)
        server.settimeout(5)
        cmd = bu.emulator() + [a.replace("{sock}", path) for a in argv()]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            conn = bu.Conn(server.accept()[0])
            for m in msgs:
                if m.src == "broker":
                    fd = open_fd() if m.fd else None
                    conn.send(m.data, fd)
                    if fd is not None:
                        os.close(fd)
                    continue
                got = conn.recv()
                assert got is not None, f"{m}: the client sent nothing"
                data, fds = got
                assert data == m.data, f"{m}:\n  got  {data.hex(' ')}\n  want {m.data.hex(' ')}"
                assert bool(fds) == m.fd, f"{m}: fds {fds}"
                for fd in fds:
                    os.close(fd)
            if exit_status is None:
                assert conn.recv(timeout=0.2) is None
                return
            out, err = proc.communicate(timeout=10)
            assert proc.returncode == exit_status, err
            if stdout is not None:
                assert out.decode() == stdout
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
            server.close()
