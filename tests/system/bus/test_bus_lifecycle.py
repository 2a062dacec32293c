"""Lifecycle of clients and objects on the bundled bus, through the CLI:
events between clients, objects that go with their owner, callers of a
vanished owner, waiting for objects, and a broker restarted under a client."""
# Its callers wait out their time-outs: about 20 s.
# ctest: TIMEOUT 90

import os
import struct
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import busutil as bu  # noqa: E402


@pytest.fixture
def bus():
    with bu.Broker() as broker:
        yield broker


def cli(broker, *args, timeout=30):
    return subprocess.run([bu.cli_path(), "-s", broker.path, *args], capture_output=True, text=True,
                          timeout=timeout)


def start_cli(broker, *args):
    return subprocess.Popen([bu.cli_path(), "-s", broker.path, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.02)


def listener_ready(broker, *patterns):
    """A "ubus listen" whose registrations are in place (checked with probe events)."""
    proc = start_cli(broker, "-t", "5", "listen", *patterns, "sync.probe")
    os.set_blocking(proc.stdout.fileno(), False)
    line = ""
    deadline = time.monotonic() + 5
    while not line.startswith('{ "sync.probe"'):
        assert time.monotonic() < deadline, "listener did not come up"
        cli(broker, "send", "sync.probe", "{}")
        time.sleep(0.05)
        line = proc.stdout.readline() or ""
    os.set_blocking(proc.stdout.fileno(), True)
    return proc


def events_of(out):
    return [line for line in out.splitlines() if not line.startswith('{ "sync.probe"')]


def test_sent_events_reach_matching_listeners(bus):
    listener = listener_ready(bus, "custom.*")
    assert cli(bus, "send", "custom.event", '{"a":1,"s":"x"}').returncode == 0
    assert cli(bus, "send", "other.event", '{"b":2}').returncode == 0
    assert cli(bus, "send", "custom.bare").returncode == 0
    out, _ = listener.communicate(timeout=10)
    assert events_of(out) == ['{ "custom.event": {"a":1,"s":"x"} }', '{ "custom.bare": {} }']


def test_overlapping_patterns_deliver_once(bus):
    # One handler object, three patterns that all match.
    listener = listener_ready(bus, "custom.*", "custom.event", "*")
    assert cli(bus, "send", "custom.event", '{"n":1}').returncode == 0
    out, _ = listener.communicate(timeout=10)
    assert events_of(out) == ['{ "custom.event": {"n":1} }']


def test_events_do_not_return_to_their_sender(bus):
    conn = bus.connect()
    assert conn.recv() is not None
    conn.send(bu.message(bu.MSG_ADD_OBJECT, 1, 0))
    data, _ = conn.recv()
    handler = bu.parse_attrs(data)[bu.ATTR_OBJID]
    assert bu.status_of(conn.recv()[0]) == 0

    def event_object_call(seq, method, table):
        conn.send(bu.message(bu.MSG_INVOKE, seq, 1, bu.attr_u32(bu.ATTR_OBJID, 1) + bu.attr_str(bu.ATTR_METHOD, method)
                             + bu.attr(bu.ATTR_DATA, table)))
        answer, _ = conn.recv()
        return bu.status_of(answer)

    hid = struct.unpack(">I", handler)[0]
    pattern = bu.bm_u32("object", hid) + bu.bm_str("pattern", "*")
    assert event_object_call(2, "register", pattern) == 0
    event = bu.bm_str("id", "a") + bu.bm_table("data")
    assert event_object_call(3, "send", event) == 0
    assert conn.recv(timeout=0.3) is None  # our own event does not come back
    assert cli(bus, "send", "a", "{}").returncode == 0
    data, _ = conn.recv()
    assert data[1] == bu.MSG_INVOKE and bu.parse_attrs(data)[bu.ATTR_METHOD] == b"a\0"
    conn.close()


def test_send_rejects_bad_json(bus):
    for tty_free in ("[1]", "{bad"):
        r = cli(bus, "send", "custom.event", tty_free)
        assert (r.returncode, r.stderr) == (12, "Command failed: Parsing message data failed\n")


def test_objects_go_with_their_owner(bus):
    listener = listener_ready(bus, "ubus.object.*")
    with bu.owner(bus.path, "probe"):
        assert cli(bus, "list").stdout == "probe\n"
    wait_until(lambda: cli(bus, "list").stdout == "")
    out, _ = listener.communicate(timeout=10)
    events = [line.split('"')[1] for line in out.splitlines() if "ubus.object" in line]
    assert events == ["ubus.object.add", "ubus.object.remove"]


def test_caller_of_a_vanished_owner_times_out(bus):
    with bu.owner(bus.path, "silent") as owner:
        call = start_cli(bus, "-t", "2", "call", "silent", "wait")
        assert owner.stdout.readline() == "parked\n"  # the call has reached the owner
        owner.kill()
    _, err = call.communicate(timeout=10)
    assert call.returncode == 249
    assert err == "Command failed: ubus call silent wait (Request timed out)\n"
    assert cli(bus, "call", "silent", "wait").returncode == 4


def test_wait_for(bus):
    r = cli(bus, "-t", "1", "wait_for", "probe")
    assert (r.returncode, r.stderr) == (7, "Command failed: Request timed out\n")
    listener = listener_ready(bus, "ubus.object.add")
    waiter = start_cli(bus, "-t", "10", "wait_for", "probe", "silent")
    with bu.owner(bus.path, "probe"):
        # Once a listener has the object's event, the waiter has been sent it too.
        wait_until(lambda: '"probe"' in (listener.stdout.readline() or ""))
        assert waiter.poll() is None  # still one missing
        with bu.owner(bus.path, "silent"):
            waiter.communicate(timeout=10)
            assert waiter.returncode == 0
            assert cli(bus, "wait_for", "probe", "silent").returncode == 0
    listener.kill()
    listener.communicate()


def test_duplicate_path_is_refused(bus):
    with bu.owner(bus.path, "probe"):
        second = subprocess.run([bu.driver_path("bus_owner"), "-s", bus.path, "probe"],
                                capture_output=True, text=True, timeout=10)
        assert second.returncode == 1
        assert second.stderr == "Failed to add object probe: Invalid argument\n"


def test_owner_ends_its_loop_when_the_broker_goes(bus):
    with bu.owner(bus.path, "probe") as owner:
        bus.proc.terminate()
        bus.proc.wait(5)
        # The default connection-lost handler ends the owner's loop: it exits.
        assert owner.wait(5) == 0
    assert not os.path.exists(bus.path)  # the broker removed its socket


def test_calls_that_arrive_during_a_nested_call_wait_their_turn(bus):
    """An owner inside a handler that itself calls out answers the calls that
    came in meanwhile once that handler is done, in order, none lost."""
    with bu.owner(bus.path, "silent") as silent, bu.owner(bus.path, "probe", "relay"):
        relay = start_cli(bus, "call", "relay", "call", '{"object":"silent","method":"wait"}')
        assert silent.stdout.readline() == "parked\n"  # the relay handler now waits on "silent"
        started = time.monotonic()
        pings = [start_cli(bus, "-S", "call", "probe", "ping", f'{{"host":"h{i}","count":7}}') for i in range(3)]
        outs = [p.communicate(timeout=10) for p in pings]
        assert [p.returncode for p in pings] == [0, 0, 0]
        assert [o[0].split('"')[3] for o in outs] == ["h0", "h1", "h2"]
        assert time.monotonic() - started > 0.4  # answered only after the relay's call timed out
        _, err = relay.communicate(timeout=10)
        assert relay.returncode == 249, err
