"""The client library's calls that do not wait, deferred answers, and
connections that come back by themselves, against the bundled broker:
bus_async (tests/system/drivers/bus) owns "slow" through ubus_auto_connect
and runs the caller's cases."""

import os
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import busutil as bu  # noqa: E402


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.02)


class Owner:
    """bus_async owner; its stdout says "ready" on every publication."""

    def __init__(self, path):
        self.proc = subprocess.Popen([bu.driver_path("bus_async"), "-s", path, "owner"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_ready(self):
        line = self.proc.stdout.readline()
        assert line == "ready\n", self.proc.stderr.read() if self.proc.poll() is not None else line

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return err


@pytest.fixture
def bus():
    with bu.Broker() as broker:
        yield broker


@pytest.fixture
def slow(bus):
    owner = Owner(bus.path)
    owner.wait_ready()
    yield owner
    owner.stop()


def run_driver(bus, mode):
    return subprocess.run([bu.driver_path("bus_async"), "-s", bus.path, mode], capture_output=True,
                          text=True, timeout=60)


def test_async_calls_deferred_answers_and_abort(bus, slow):
    res = run_driver(bus, "caller")
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [
        # complete_cb once with the deferred status; the reply came first
        'async later 1 0 {"answer":"late"}',
        # ubus_complete_request: the status, complete_cb once
        'wait later 0 1 0 {"answer":"late"}',
        # deferred and never answered: timeout for the wait and the callback
        "wait never 7 7",
        # the aborted call's answer is never delivered
        "abort 0 0",
        # over the broker's 1 MiB: refused before sending
        "too big 2",
    ]


def test_mask_shapes_the_signature_and_tags_stay_off_the_wire(bus, slow):
    res = subprocess.run([bu.cli_path(), "-s", bus.path, "-v", "list", "slow"], capture_output=True, text=True,
                         timeout=30)
    assert res.returncode == 0, res.stderr
    lines = [line.strip() for line in res.stdout.splitlines()[1:]]
    assert lines == ['"later":{}', '"never":{}', '"echo":{}', '"masked":{"a":"String","c":"String"}',
                     '"tagged":{"a":"String","b":"Integer","c":"String"}', '"tagged_noarg":{}']
    # The handler still gets the whole message.
    res = subprocess.run([bu.cli_path(), "-s", bus.path, "call", "slow", "masked", '{"a":"x","b":1}'],
                         capture_output=True, text=True, timeout=30)
    assert res.returncode == 0, res.stderr
    assert '"b": 1' in res.stdout


def test_async_call_completes_with_timeout_when_the_broker_goes(bus, slow):
    proc = subprocess.Popen([bu.driver_path("bus_async"), "-s", bus.path, "lost"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "waiting\n"
        bus.proc.terminate()
        bus.proc.wait(5)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert out == "lost 1 7\n"


def stop_broker(bus):
    bus.proc.terminate()
    bus.proc.wait(5)
    err = bus.proc.stderr.read().decode(errors="replace")
    bus.proc.stderr.close()
    assert "Sanitizer" not in err, err
    if os.path.exists(bus.path):
        os.unlink(bus.path)


def start_broker(bus):
    bus.proc = subprocess.Popen([bu.ubusd_path(), "-s", bus.path], stderr=subprocess.PIPE)
    wait_until(lambda: os.path.exists(bus.path))


def test_auto_connect_waits_for_the_broker_and_republishes_after_a_restart(bus):
    # Started before the broker exists: it retries until it can connect.
    stop_broker(bus)
    owner = Owner(bus.path)
    try:
        assert owner.proc.stderr.readline() == "failed to connect to ubus\n"
        start_broker(bus)
        owner.wait_ready()
        first = subprocess.run([bu.cli_path(), "-s", bus.path, "call", "slow", "echo", '{"n":1}'],
                               capture_output=True, text=True, timeout=30)
        assert first.returncode == 0, first.stderr
        assert '"n": 1' in first.stdout

        # A broker restarted under it: the object comes back, without the
        # connect callback running again (it would publish a second time
        # and fail with a duplicate path).
        stop_broker(bus)
        start_broker(bus)
        owner.wait_ready()
        again = subprocess.run([bu.cli_path(), "-s", bus.path, "call", "slow", "echo", '{"n":2}'],
                               capture_output=True, text=True, timeout=30)
        assert again.returncode == 0, again.stderr
        assert '"n": 2' in again.stdout
        assert owner.proc.poll() is None
    finally:
        err = owner.stop()
    assert "cannot publish" not in err
