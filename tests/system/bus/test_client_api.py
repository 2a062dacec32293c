"""The client library's subscribers that follow objects by name (also across
a broker restart), notifications completed by waiting and from the loop,
and the broker's access data for a client's objects, all through the bundled
broker with the drivers bus_autosub, bus_notifier and bus_acl."""

import os
import select
import shutil
import signal
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import busutil as bu  # noqa: E402


class Driver:
    """A driver process whose stdout is read line by line."""

    def __init__(self, *args):
        self.name = os.path.basename(args[0])
        self.proc = subprocess.Popen(bu.emulator() + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.buf = b""

    def line(self, timeout=10.0):
        # Own buffering: select() knows nothing of what a file object has
        # read ahead.
        while b"\n" not in self.buf:
            ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
            assert ready, "no output from " + self.name
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            assert chunk, self.name + " ended: " + self.proc.stderr.read().decode()
            self.buf += chunk
        got, _, self.buf = self.buf.partition(b"\n")
        return got.decode()

    def until(self, wanted):
        """Lines up to and including the first that starts with wanted."""
        got = []
        while not got or not got[-1].startswith(wanted):
            got.append(self.line())
        return got

    def send(self, command):
        self.proc.stdin.write(command.encode() + b"\n")
        self.proc.stdin.flush()

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()


@pytest.fixture
def broker():
    with bu.Broker() as b:
        yield b


@pytest.fixture
def drivers():
    started = []

    def start(*args):
        d = Driver(*args)
        started.append(d)
        return d
    yield start
    for d in started:
        d.stop()


def owner(start, path, name):
    d = start(bu.driver_path("bus_owner"), "-s", path, name)
    assert d.line() == "ready"
    return d


# ---- subscribers that follow objects by name ----------------------------------


def test_auto_subscriber_follows_existing_and_new_objects(broker, drivers):
    probe = owner(drivers, broker.path, "probe")
    owner(drivers, broker.path, "silent")
    sub = drivers(bu.driver_path("bus_autosub"), "-s", broker.path, "probe", "gone")
    # The objects there already: asked about each, follows the wanted one.
    seen = sub.until("ready")
    assert sorted(seen[:-1]) == ["offered probe 1", "offered silent 0"]
    assert probe.line() == "subscribers probe 1"
    assert [sub.line(), sub.line()] == ['notify update {"value":42}'] * 2
    # One that appears later; "gone" removes itself once followed.
    gone = owner(drivers, broker.path, "gone")
    assert sub.line() == "offered gone 1"
    assert gone.line() == "subscribers gone 1"
    assert sub.line() == "removed"
    # Not wanted: asked about, not followed.
    owner(drivers, broker.path, "relay")
    assert sub.line() == "offered relay 0"


def test_auto_subscriber_follows_again_after_the_broker_restarts(broker, drivers):
    owner(drivers, broker.path, "probe")
    sub = drivers(bu.driver_path("bus_autosub"), "-s", broker.path, "probe")
    sub.until("ready")
    assert [sub.line(), sub.line()] == ['notify update {"value":42}'] * 2

    broker.proc.send_signal(signal.SIGTERM)
    broker.proc.wait(5)
    again = bu.Broker()
    shutil.rmtree(again.dir)
    again.dir, again.path = broker.dir, broker.path
    with again:
        # Whether the subscriber is back before the object or after it, it
        # follows it again (lookup or announcement) without a second "ready".
        probe = owner(drivers, again.path, "probe")
        assert probe.line() == "subscribers probe 1"
        assert sub.until("notify") == ["offered probe 1", 'notify update {"value":42}']


# ---- notifications completed by waiting and from the loop -----------------------


def subscriber(start, path, *args):
    d = start(bu.driver_path("bus_subscriber"), "-s", path, *args, "notifier")
    assert d.line() == "ready"
    return d


def notifier(start, path):
    d = start(bu.driver_path("bus_notifier"), "-s", path)
    assert d.line() == "ready"
    return d


def sorted_statuses(lines):
    return sorted(line.split()[2] for line in lines if line.startswith("status "))


@pytest.mark.parametrize("command", ["wait 0", "loop"])
def test_notify_reports_each_answer_then_completes_once(broker, drivers, command):
    n = notifier(drivers, broker.path)
    subscriber(drivers, broker.path, "-r", "0", "-d")
    subscriber(drivers, broker.path, "-r", "5")
    n.send(command)
    got = n.until("complete")
    assert got[-1] == "complete 0 0"
    assert sorted_statuses(got) == ["0", "5"]
    assert sorted(line.split()[1] for line in got if line.startswith("status ")) == ["1", "2"]
    assert [line for line in got if line.startswith("data ")] == ['data {"ack":true}']
    if command.startswith("wait"):
        assert n.line() == "returned 0"
    # Nothing after the completion; the next notification works alike.
    n.send(command)
    assert sorted_statuses(n.until("complete")) == ["0", "5"]


def test_notify_wait_times_out_on_a_subscriber_that_never_answers(broker, drivers):
    n = notifier(drivers, broker.path)
    subscriber(drivers, broker.path, "-r", "3", "-d")
    subscriber(drivers, broker.path, "-r", "-1")
    n.send("wait 300")
    got = n.until("complete")
    assert got[-1] == "complete 0 0"
    assert sorted_statuses(got) == ["3"]
    assert 'data {"ack":true}' in got
    assert n.line() == "returned 7"


def test_notify_without_subscribers_completes_at_once(broker, drivers):
    n = notifier(drivers, broker.path)
    for command, last in [("wait 0", ["complete 0 0", "returned 0"]), ("loop", ["sent", "complete 0 0"])]:
        n.send(command)
        assert [n.line() for _ in last] == last


def test_notify_from_the_loop_completes_when_the_broker_goes(broker, drivers):
    n = notifier(drivers, broker.path)
    silent = subscriber(drivers, broker.path, "-r", "-1")
    n.send("loop")
    assert n.line() == "sent"
    # The broker goes once the notification is out: its subscriber holds it
    # unanswered, so only the lost connection can complete the request.
    assert silent.line().startswith("notify update ")
    broker.proc.send_signal(signal.SIGTERM)
    assert n.line() == "complete 0 0"


# ---- the broker's access data for a client's objects ----------------------------

ACL_FILES = {
    "a.json": '{"user":"nobody","access":{"acl.one":{"methods":["get"],"acl":{"level":1}},'
              '"acl.*":{"methods":["*"],"acl":["any"]},"other":{"methods":["get"],"acl":{"x":1}},'
              '"acl.two":{"methods":["get"]}}}',
    "b.json": '{"group":"nogroup","access":{"acl.two":{"methods":["get"],"acl":{"level":2}}}}',
}


def install(acl_dir, name, text):
    path = acl_dir / name
    path.write_text(text)
    os.chown(path, 0, 0)
    os.chmod(path, 0o644)


@pytest.fixture
def acl_bus(tmp_path):
    acl_dir = tmp_path / "acl.d"
    acl_dir.mkdir()
    for name, text in ACL_FILES.items():
        install(acl_dir, name, text)
    with bu.Broker(acl_dir) as b:
        b.acl_dir_path = acl_dir
        yield b


def dump(client, key):
    client.send("dump " + key)
    return client.until("end")[:-1]


@pytest.mark.skipif(os.geteuid() != 0, reason="rule files must belong to root")
@pytest.mark.parametrize("key,entries", [
    ("- - -", ['acl acl.one nobody - ["any"]', 'acl acl.one nobody - {"level":1}',
               'acl acl.two - nogroup {"level":2}', 'acl acl.two nobody - ["any"]']),
    ("acl.two - -", ['acl acl.two - nogroup {"level":2}', 'acl acl.two nobody - ["any"]']),
    ("acl.two nobody -", ['acl acl.two nobody - ["any"]']),
    ("acl.two root nogroup", ['acl acl.two - nogroup {"level":2}']),
    ("acl.one root root", []),
    ("other - -", []),
], ids=["all", "one object", "its user", "its group", "nobody's", "not ours"])
def test_acl_data_of_our_objects(acl_bus, drivers, key, entries):
    client = drivers(bu.driver_path("bus_acl"), "-s", acl_bus.path, "acl.one", "acl.two")
    assert client.line() == "ready"
    assert sorted(dump(client, key)) == entries


@pytest.mark.skipif(os.geteuid() != 0, reason="rule files must belong to root")
def test_acl_data_follows_a_reload(acl_bus, drivers):
    client = drivers(bu.driver_path("bus_acl"), "-s", acl_bus.path, "acl.two")
    assert client.line() == "ready"
    install(acl_bus.acl_dir_path, "a.json", '{"user":"nobody","access":{"acl.two":{"methods":["get"],"acl":{"level":3}}}}')
    acl_bus.reload()
    wanted = ['acl acl.two - nogroup {"level":2}', "acl acl.two nobody - {\"level\":3}"]
    # The library asks again when the broker announces the reload; until
    # then the old data is what it has.
    for _ in range(500):
        got = sorted(dump(client, "- - -"))
        if got == wanted:
            break
        assert got == ['acl acl.two - nogroup {"level":2}', 'acl acl.two nobody - ["any"]']
    assert got == wanted
