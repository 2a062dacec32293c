"""The bundled CLI against the recorded outputs of the reference CLI: stdout,
stderr and exit status of every record, with stderr a pipe or a terminal as
recorded. Object ids in "-v list" are random and compared as a pattern; the
usage text is our own, so only its first line is compared."""

import json
import os
import pty
import re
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


@pytest.mark.parametrize("rec", RECORDS, ids=[record_id(r) for r in RECORDS])
def test_cli_matches_recording(bus, rec, tmp_path):
    sock = str(tmp_path / "nonexistent") if "socket" in rec else bus.path
    argv = ["ubus", "-s", sock, *rec["args"]]
    if "silent" in rec["args"]:
        with bu.owner(bus.path, "silent"):
            status, out, err = run_cli(argv, rec["stderr_is_tty"])
    else:
        status, out, err = run_cli(argv, rec["stderr_is_tty"])
    assert status == rec["exit"], err
    assert re.fullmatch(as_pattern(rec["stdout"]), out, flags=re.S), out
    assert usage_head(err) == usage_head(rec["stderr"])
    if "Usage: " in rec["stderr"]:
        assert "Usage: ubus [<options>] <command> [arguments...]\n" in err
