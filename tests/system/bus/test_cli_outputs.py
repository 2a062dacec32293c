"""The bundled CLI against the recorded outputs of the reference CLI: stdout,
stderr and exit status of every record, with stderr a pipe or a terminal as
recorded. Object ids in "-v list" are random and compared as a pattern, those
in "monitor" lines structurally; the usage text is our own, so only its first
line is compared. What other clients did meanwhile is played again: the owner
of "probe" notifies its subscribers by itself, the rest is done here."""

import json
import os
import pty
import re
import signal
import socket
import struct
import subprocess
import sys
import termios

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import busutil as bu  # noqa: E402

RECORDS = [json.loads(line) for line in (bu.VECTORS / "cli-outputs.jsonl").read_text().splitlines() if line]


def record_id(rec):
    return ("tty " if rec["stderr_is_tty"] else "") + " ".join(rec["args"] or ["(none)"]) + \
        (" @" + rec["socket"] if "socket" in rec else "")


@pytest.fixture(scope="module")
def bus():
    with bu.Broker() as broker, bu.owner(broker.path, "probe"):
        yield broker


def run_cli(argv, stderr_tty, executable=None):
    """(exit status, stdout, stderr) of the CLI, invoked as "ubus" (or of
    executable, which runs it)."""
    executable = executable or bu.cli_path()
    if not stderr_tty:
        r = subprocess.run(argv, executable=executable, capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode(), r.stderr.decode()
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST  # keep "\n" as it is written
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    proc = subprocess.Popen(argv, executable=executable, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    err = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO once the last writer is gone
            break
        if not chunk:
            break
        err += chunk
    os.close(master)
    out = proc.stdout.read()
    proc.stdout.close()
    proc.wait(60)
    return proc.returncode, out.decode(), err.decode()


def usage_head(text):
    """Text up to the end of the usage's first line (all of it without usage)."""
    m = re.search(r"^Usage: [^\n]*\n", text, flags=re.M)
    return text[:m.end()] if m else text


def as_pattern(expected):
    return "".join("@[0-9a-f]{8}" if part == "@ID" else re.escape(part)
                   for part in re.split(r"(@ID)", re.sub(r"@[0-9a-f]{8}", "@ID", expected)))


def normalized_ids(text):
    """Monitor lines with every id >= 1024 (hex client and peer fields, decimal
    objid/objtype) renamed by order of first appearance."""
    names = {}

    def name(value, text):
        value &= 0xFFFFFFFF
        if value < bu.FIRST_RANDOM_ID:
            return text
        return names.setdefault(value, f"<id{len(names)}>")

    text = re.sub(r"(?:(?<=^-> )|(?<=^<- )|(?<= #))[0-9a-f]{8}", lambda m: name(int(m[0], 16), m[0]),
                  text, flags=re.M)
    return re.sub(r'(?<="objid":)-?\d+|(?<="objtype":)-?\d+', lambda m: name(int(m[0]), m[0]), text)


def call_probe(path):
    subprocess.run([bu.cli_path(), "-s", path, "call", "probe", "ping", '{"host":"x","count":3}'],
                   check=True, timeout=30)


def follow_and_leave(path):
    """The recorded subscription session, then a raw client's odd messages."""
    subprocess.run([bu.driver_path("bus_subscriber"), "-s", path, "-n", "2", "-u", "probe"],
                   check=True, timeout=30, stdout=subprocess.DEVNULL)
    raw = bu.Conn.connect(path)
    try:
        assert raw.recv() is not None
        sig = bu.attr(bu.ATTR_SIGNATURE, b"")
        for msg, answers in ((bu.message(bu.MSG_PING, 1, 0), 2), (bu.message(12, 2, 0), 1),
                             (bu.message(bu.MSG_ADD_OBJECT, 3, 0, bu.attr_str(bu.ATTR_OBJPATH, "tmp") + sig), 2),
                             (bu.message(bu.MSG_REMOVE_OBJECT, 4, 0, bu.attr_u32(bu.ATTR_OBJID, 0x12345678)), 1)):
            raw.send(msg)
            for _ in range(answers):
                assert raw.recv() is not None
    finally:
        raw.close()


def monitored(bus, argv, during):
    """(exit status, stdout, stderr) of a monitor that saw during(socket) happen
    and was then interrupted."""
    # The owner of "probe" may still be notifying a subscriber an earlier
    # record left; it takes a call only when it is done, so a call here keeps
    # that traffic out of the monitor's view.
    call_probe(bus.path)
    watcher, own_id = bu.watch_traffic(bus.path)
    proc = subprocess.Popen(argv, executable=bu.cli_path(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        bu.wait_for_monitor(watcher, own_id)
        during(bus.path)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        watcher.close()
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc.returncode, out.decode(), err.decode()


def scenario_of(rec):
    during = rec.get("during", "")
    if "ubus call probe ping" in during:
        return call_probe
    if "subscriber object" in during:
        return follow_and_leave
    return None


@pytest.mark.parametrize("rec", RECORDS, ids=[record_id(r) for r in RECORDS])
def test_cli_matches_recording(bus, rec, tmp_path):
    if "user" in rec:
        pytest.skip("runs as another user: replayed by the ACL tests")
    sock = str(tmp_path / "nonexistent") if "socket" in rec else bus.path
    argv = ["ubus", "-s", sock, *rec["args"]]
    scenario = scenario_of(rec)
    if "monitor" in rec["args"] and scenario:
        status, out, err = monitored(bus, argv, scenario)
        assert status == rec["exit"], err
        assert normalized_ids(out) == normalized_ids(rec["stdout"])
        assert err == rec["stderr"]
        return
    extra = [name for name in ("silent", "gone") if name in rec["args"]]
    if extra:
        with bu.owner(bus.path, *extra):
            status, out, err = run_cli(argv, rec["stderr_is_tty"])
    else:
        status, out, err = run_cli(argv, rec["stderr_is_tty"])
    assert status == rec["exit"], err
    assert re.fullmatch(as_pattern(rec["stdout"]), out, flags=re.S), out
    assert usage_head(err) == usage_head(rec["stderr"])
    if "Usage: " in rec["stderr"]:
        assert "Usage: ubus [<options>] <command> [arguments...]\n" in err
