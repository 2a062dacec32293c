"""The broker and the client library read only when the loop has reported
the socket readable, and take a message that arrived whole with one read: a
trace over many calls shows no receive that found the socket empty, and
about one receive per message."""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import busutil as bu  # noqa: E402

CALLS = 300


def stop_traced(proc):
    """Ends the program strace runs, then strace with it."""
    with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
        for pid in f.read().split():
            os.kill(int(pid), signal.SIGKILL)
    proc.wait(10)


def empty_receives(trace):
    return sum(1 for line in open(trace) if line.startswith(("recvmsg(", "recvfrom(", "read(")) and "EAGAIN" in line)


def socket_receives(trace):
    return sum(1 for line in open(trace) if line.startswith(("recvmsg(", "recvfrom(")))


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_one_receive_per_message_and_none_finds_the_socket_empty():
    work = tempfile.mkdtemp(prefix="bus-syscalls-")
    path = os.path.join(work, "ubus.sock")
    broker_trace, owner_trace = os.path.join(work, "broker"), os.path.join(work, "owner")
    trace = ["strace", "-qq", "-e", "trace=recvmsg,recvfrom,read"]
    broker = subprocess.Popen(trace + ["-o", broker_trace, bu.ubusd_path(), "-s", path], stderr=subprocess.DEVNULL)
    owner = None
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            assert time.monotonic() < deadline and broker.poll() is None
            time.sleep(0.01)
        owner = subprocess.Popen(trace + ["-o", owner_trace, bu.driver_path("bus_owner"), "-s", path, "probe"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert owner.stdout.readline() == "ready\n"
        conn = bu.Conn.connect(path)
        conn.recv()
        conn.send(bu.message(bu.MSG_LOOKUP, 1, 0, bu.attr_str(bu.ATTR_OBJPATH, "probe")))
        data, _ = conn.recv()
        conn.recv()
        target = struct.unpack(">I", bu.parse_attrs(data)[bu.ATTR_OBJID])[0]
        call = bu.attr_u32(bu.ATTR_OBJID, target) + bu.attr_str(bu.ATTR_METHOD, "ping") \
            + bu.attr(bu.ATTR_DATA, bu.bm_str("host", "x"))
        answers = 0  # what the owner sent, as the broker forwarded it
        for seq in range(2, CALLS + 2):
            conn.send(bu.message(bu.MSG_INVOKE, seq, target, call))
            while True:
                data, _ = conn.recv(timeout=10)
                answers += 1
                if data[1] == bu.MSG_STATUS:
                    break
        conn.close()
    finally:
        for proc in (owner, broker):
            if proc:
                stop_traced(proc)
        if owner:
            owner.stdout.close()
    try:
        # A handful at connection set-up and tear-down; not one per message.
        assert empty_receives(broker_trace) < CALLS // 10
        assert empty_receives(owner_trace) < CALLS // 10
        # The broker gets each call and each answer, the owner each call; a
        # header and a body read apart would make it two per message.
        assert socket_receives(broker_trace) < (CALLS + answers) * 11 // 10 + 20
        assert socket_receives(owner_trace) < CALLS * 11 // 10 + 20
    finally:
        shutil.rmtree(work, ignore_errors=True)
