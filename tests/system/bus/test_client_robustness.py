"""The client library against a broker that sends nonsense: a fake broker
feeds the test owner and the CLI malformed and unexpected messages. They must
answer what can be answered, ignore the rest and never crash; a stream that
breaks the framing ends the connection (and, by default, the loop)."""

import os
import socket
import struct
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import busutil as bu  # noqa: E402

OBJ, TYPE, CALLER = 0x1000AA01, 0x2000BB02, 0x3000CC03


class FakeBroker:
    def __init__(self, argv):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "fake.sock")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(1)
        self.server.settimeout(5)
        self.proc = subprocess.Popen([a.replace("{sock}", self.path) for a in argv],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.conn = bu.Conn(self.server.accept()[0])
        self.conn.send(bu.message(bu.MSG_HELLO, 0, 0x4242))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()
        self.conn.close()
        self.server.close()
        self.tmp.cleanup()


@pytest.fixture
def owner():
    fake = FakeBroker([bu.driver_path("bus_owner"), "-s", "{sock}", "probe"])
    data, _ = fake.conn.recv()
    assert data[1] == bu.MSG_ADD_OBJECT
    seq = struct.unpack_from(">H", data, 2)[0]
    fake.conn.send(bu.message(bu.MSG_DATA, seq, 0, bu.attr_u32(bu.ATTR_OBJID, OBJ) + bu.attr_u32(bu.ATTR_OBJTYPE, TYPE)))
    fake.conn.send(bu.message(bu.MSG_STATUS, seq, 0, bu.attr_u32(bu.ATTR_STATUS, 0)))
    assert fake.proc.stdout.readline() == "ready\n"
    yield fake
    fake.close()


def invoke(seq, attrs):
    return bu.message(bu.MSG_INVOKE, seq, CALLER, attrs)


OBJID = bu.attr_u32(bu.ATTR_OBJID, OBJ)
PING = bu.attr_str(bu.ATTR_METHOD, "ping")
HOST_X = bu.attr(bu.ATTR_DATA, bytes.fromhex("8300000e 0004 686f7374 0000 7800 0000".replace(" ", "")))

# (case, message, status the owner answers with or None for no answer)
OWNER_CASES = [
    ("call without object id", invoke(1, PING + HOST_X), None),
    ("unknown object", invoke(2, bu.attr_u32(bu.ATTR_OBJID, 0x9999) + PING + HOST_X), 4),
    ("no method", invoke(3, OBJID + HOST_X), 2),
    ("method without its NUL", invoke(4, OBJID + bu.attr(bu.ATTR_METHOD, b"ping") + HOST_X), 2),
    ("unknown method", invoke(5, OBJID + bu.attr_str(bu.ATTR_METHOD, "nosuch") + HOST_X), 3),
    ("no data", invoke(6, OBJID + PING), 2),
    ("data that is not blobmsg", invoke(7, OBJID + PING + bu.attr(bu.ATTR_DATA, b"\xff\x00\x00\x10" + b"\x01" * 12)), 2),
    ("host string without NUL",
     invoke(8, OBJID + PING + bu.attr(bu.ATTR_DATA, bytes.fromhex("8300000d000468 6f7374 00 00 78".replace(" ", "")))), 2),
    ("object id of the wrong size", invoke(9, bu.attr(bu.ATTR_OBJID, b"\0\0\x10") + PING + HOST_X), None),
    ("status for no request", bu.message(bu.MSG_STATUS, 77, 0, bu.attr_u32(bu.ATTR_STATUS, 0)), None),
    ("data for no request", bu.message(bu.MSG_DATA, 78, 0, bu.attr(bu.ATTR_DATA, b"")), None),
    ("unknown message type", bu.message(42, 1, 0), None),
    ("attribute past the end", bu.message(bu.MSG_INVOKE, 10, CALLER)[:8] + struct.pack(">II", 12, 0x03000020) + b"\0" * 4,
     None),
]


@pytest.mark.parametrize("case,msg,status", OWNER_CASES, ids=[c[0] for c in OWNER_CASES])
def test_owner_survives_bad_calls(owner, case, msg, status):
    owner.conn.send(msg)
    answer = owner.conn.recv(timeout=0.5)
    if status is None:
        assert answer is None, f"{case}: {answer[0].hex(' ')}"
    else:
        assert answer is not None, f"{case}: no answer"
        assert answer[0][1] == bu.MSG_STATUS and bu.status_of(answer[0]) == status
    # Still serving: a proper call is answered.
    owner.conn.send(invoke(100, OBJID + PING + HOST_X))
    data, _ = owner.conn.recv()
    assert bu.status_of(data) == 0
    assert owner.proc.poll() is None


@pytest.mark.parametrize("case,head", [
    ("version byte other than 0", struct.pack(">BBHII", 1, bu.MSG_STATUS, 1, 0, 4)),
    ("blob longer than 1 MiB", struct.pack(">BBHII", 0, bu.MSG_DATA, 1, 0, 0x100004)),
    ("blob shorter than its header", struct.pack(">BBHII", 0, bu.MSG_DATA, 1, 0, 2)),
])
def test_owner_gives_up_a_broken_stream(owner, case, head):
    owner.conn.send(head)
    assert owner.proc.wait(5) == 0, case  # connection lost: the loop ends, no crash


def test_cli_list_skips_malformed_signatures():
    fake = FakeBroker([bu.cli_path(), "-s", "{sock}", "-v", "list"])
    try:
        data, _ = fake.conn.recv()
        assert data[1] == bu.MSG_LOOKUP
        seq = struct.unpack_from(">H", data, 2)[0]
        good = bytes.fromhex("82000018 0004 676f6f64 0000" "8500000c 0001 6100 00000003".replace(" ", ""))
        plain = bu.attr_u32(1, 5)  # not a blobmsg element
        bad_child = bytes.fromhex("82000014 0003 626164 00" "8500000b 0001 6100 000003 00".replace(" ", ""))
        signature = bu.attr(bu.ATTR_SIGNATURE, good + plain + bad_child)
        obj = bu.attr_str(bu.ATTR_OBJPATH, "x") + bu.attr_u32(bu.ATTR_OBJID, OBJ) + bu.attr_u32(bu.ATTR_OBJTYPE, TYPE)
        fake.conn.send(bu.message(bu.MSG_DATA, seq, 0, obj + signature))
        # An object without its type is not reported at all.
        fake.conn.send(bu.message(bu.MSG_DATA, seq, 0, bu.attr_str(bu.ATTR_OBJPATH, "y") + bu.attr_u32(bu.ATTR_OBJID, 5)))
        fake.conn.send(bu.message(bu.MSG_STATUS, seq, 0, bu.attr_u32(bu.ATTR_STATUS, 0)))
        out, err = fake.proc.communicate(timeout=10)
        assert fake.proc.returncode == 0, err
        assert out == f"'x' @{OBJ:08x}\n\t\"good\":{{\"a\":\"String\"}}\n"
    finally:
        fake.close()


def test_cli_call_prints_what_it_can():
    fake = FakeBroker([bu.cli_path(), "-s", "{sock}", "-S", "call", "x", "m"])
    try:
        data, _ = fake.conn.recv()
        seq = struct.unpack_from(">H", data, 2)[0]
        fake.conn.send(bu.message(bu.MSG_DATA, seq, 0, bu.attr_u32(bu.ATTR_OBJID, OBJ)))
        fake.conn.send(bu.message(bu.MSG_STATUS, seq, 0, bu.attr_u32(bu.ATTR_STATUS, 0)))
        data, _ = fake.conn.recv()
        assert data[1] == bu.MSG_INVOKE
        seq = struct.unpack_from(">H", data, 2)[0]
        junk = bu.attr(bu.ATTR_DATA, b"\x85\x00\x00\x40" + b"\x00" * 8)  # element longer than the table
        fake.conn.send(bu.message(bu.MSG_DATA, seq, OBJ, bu.attr_u32(bu.ATTR_OBJID, OBJ) + junk))
        fake.conn.send(bu.message(bu.MSG_DATA, seq, OBJ, bu.attr_u32(bu.ATTR_OBJID, OBJ) + HOST_X))
        fake.conn.send(bu.message(bu.MSG_STATUS, seq, OBJ, bu.attr_u32(bu.ATTR_STATUS, 0) + bu.attr_u32(bu.ATTR_OBJID, OBJ)))
        out, err = fake.proc.communicate(timeout=10)
        assert fake.proc.returncode == 0, err
        assert out.splitlines()[-1] == '{"host":"x"}'
    finally:
        fake.close()
