"""What the bus carries while a test runs: the daemon's events (`ubus listen`),
its notifications to subscribers (`ubus subscribe`) and the broker's monitor,
each read by a thread into a queue as it arrives."""
import json
import queue
import subprocess
import threading
import time

from harness.paths import binary, require
from daemon_support import ping

PING_STATUS = "/tmp/diagnostics/ping_status_file"
TRACE_STATUS = "/tmp/diagnostics/traceroute_status_file"

# Runs inside the sandbox: prints each event line as it arrives, with the
# arrival time and the status file that belongs to it, read at that moment.
_READER = r"""
import json, subprocess, sys, time
files = {"diagnosticsd.ping": "%s", "diagnosticsd.tracert": "%s"}
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, text=True)
for line in p.stdout:
    at = time.monotonic()
    event = json.loads(line)
    name = next(iter(event))
    try:
        with open(files.get(name, "/nonexistent")) as f:
            text = f.read()
    except OSError:
        text = None
    print(json.dumps({"name": name, "data": event[name], "file": text, "at": at}), flush=True)
""" % (PING_STATUS, TRACE_STATUS)


class Listener:
    """`ubus listen PATTERN...` in the sandbox; events queue up as they arrive."""

    def __init__(self, sb, *patterns, as_user=()):
        # Exact names need the marker's own name to hear it.
        if patterns and not any(p.endswith("*") for p in patterns):
            patterns += ("diagnosticsd.marker",)
        self.sb = sb
        self.events = queue.Queue()
        self.proc = sb.popen(["/usr/bin/python3", "-c", _READER, *as_user, require(binary("ubus")),
                              "listen", *patterns], stdin=subprocess.DEVNULL)
        threading.Thread(target=self._pump, daemon=True).start()
        self.sync()

    def _pump(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))

    def sync(self):
        """Sends numbered markers until one comes back, dropping everything up
        to it: afterwards the listener is registered and nothing earlier is pending."""
        for n in range(100):
            r = self.sb.ubus("send", "diagnosticsd.marker", json.dumps({"n": n}))
            assert r.returncode == 0, r.stderr
            try:
                while True:
                    event = self.events.get(timeout=0.2)
                    if event["name"] == "diagnosticsd.marker" and event["data"]["n"] == n:
                        return
            except queue.Empty:
                continue
        raise AssertionError("listener never registered")

    def next(self, timeout=90):
        """The next event of the daemon (late markers are skipped)."""
        while True:
            event = self.events.get(timeout=timeout)
            if event["name"] != "diagnosticsd.marker":
                return event

    def close(self):
        self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Subscriber:
    """`ubus subscribe OBJECT` in the sandbox; (type, data) pairs queue up."""

    def __init__(self, sb, obj="diagnosticsd"):
        self.notes = queue.Queue()
        self.proc = sb.popen([require(binary("ubus")), "subscribe", obj],
                             stdin=subprocess.DEVNULL)
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            note = json.loads(line)
            self.notes.put(next(iter(note.items())))

    def until(self, kind, timeout=90):
        """Every notification up to and including the next one of this type."""
        out = []
        while True:
            note = self.notes.get(timeout=timeout)
            out.append(note)
            if note[0] == kind:
                return out

    def close(self):
        self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def subscribed(sb, listener):
    """A subscriber that has heard the daemon: until the broker has told the
    daemon about it, runs are announced by event alone. Each try is a run for
    a host of its own (a ping of count 0, which probes nothing); once a
    notification has come, one last run's notification is awaited, so that
    nothing of the tries is left queued."""
    listener.sync()
    sub = Subscriber(sb)

    def run(host):
        assert ping(sb, host=host, count=0).returncode == 0
        assert listener.next()["data"]["Host"] == host

    try:
        for n in range(300):
            run(f"try{n}.test")
            try:
                sub.notes.get(timeout=0.2)
                break
            except queue.Empty:
                assert sub.proc.poll() is None, "the subscriber ended"
        else:
            raise AssertionError("the subscriber never heard the daemon")
        run("ready.test")
        while sub.notes.get(timeout=60)[1].get("Host") != "ready.test":
            pass
    except BaseException:
        sub.close()
        raise
    return sub


class Monitor:
    """`ubus monitor` of the broker, restricted to some message types; its
    lines are collected as they come."""

    def __init__(self, sb, listener, *types):
        args = []
        for t in types:
            args += ["-m", t]
        self.proc = sb.popen([require(binary("ubus")), "monitor", *args], stdin=subprocess.DEVNULL)
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(self.proc.stdout), daemon=True).start()
        # The markers' deliveries show once the monitor is registered.
        deadline = time.monotonic() + 20
        while not self.lines:
            assert time.monotonic() < deadline, "the monitor never registered"
            listener.sync()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        return self.lines
