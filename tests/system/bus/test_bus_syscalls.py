"""The broker and the client library read only when the loop has reported
the socket readable, and take a message that arrived whole with one read: a
trace over many calls shows no receive that found the socket empty, and
about one receive per message. A reply and the status that ends its call
leave the owner, and the broker, in one write."""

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


def socket_sends(trace):
    return sum(1 for line in open(trace) if line.startswith(("sendmsg(", "sendto(", "write(", "writev(")))


def traced_calls(work, arguments):
    """Traces the broker and a "probe" owner over CALLS calls of "ping" with
    these arguments from a raw client; (broker trace, owner trace, number of
    answers the client got)."""
    path = os.path.join(work, "ubus.sock")
    broker_trace, owner_trace = os.path.join(work, "broker"), os.path.join(work, "owner")
    trace = ["strace", "-qq", "-e", "trace=recvmsg,recvfrom,read,sendmsg,sendto,write,writev"]
    broker = subprocess.Popen(trace + ["-o", broker_trace, bu.ubusd_path(), "-s", path], stderr=subprocess.DEVNULL)
    owner = None
    answers = 0  # what the owner sent, as the broker forwarded it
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
            + bu.attr(bu.ATTR_DATA, arguments)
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
    return broker_trace, owner_trace, answers


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_one_receive_per_message_and_none_finds_the_socket_empty():
    work = tempfile.mkdtemp(prefix="bus-syscalls-")
    try:
        broker_trace, owner_trace, answers = traced_calls(work, bu.bm_str("host", "x"))
        # A handful at connection set-up and tear-down; not one per message.
        assert empty_receives(broker_trace) < CALLS // 10
        assert empty_receives(owner_trace) < CALLS // 10
        # The broker gets each call and each answer, the owner each call; a
        # header and a body read apart would make it two per message.
        assert socket_receives(broker_trace) < (CALLS + answers) * 11 // 10 + 20
        assert socket_receives(owner_trace) < CALLS * 11 // 10 + 20
    finally:
        shutil.rmtree(work, ignore_errors=True)


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_a_reply_and_its_status_leave_in_one_write():
    work = tempfile.mkdtemp(prefix="bus-syscalls-")
    try:
        # count 7: the owner answers each call with DATA, then STATUS.
        broker_trace, owner_trace, answers = traced_calls(work, bu.bm_str("host", "x") + bu.bm_u32("count", 7))
        assert answers == 2 * CALLS
        # One write per call from the owner, and from the broker one to the
        # owner (the call) and one to the caller (both answers); two writes
        # for the answers would make it 2 and 3 per call.
        assert socket_sends(owner_trace) < CALLS * 11 // 10 + 20
        assert socket_sends(broker_trace) < CALLS * 21 // 10 + 20
    finally:
        shutil.rmtree(work, ignore_errors=True)
