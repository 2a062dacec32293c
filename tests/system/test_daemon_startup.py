"""diagnosticsd's start-up on the real broker: the object it registers, the
ways it ends, and a registration the broker refuses."""
# ctest: SANITIZED
import os
import re
import signal
import subprocess
import time

import pytest

from harness import Sandbox, Topology, binary
from daemon_support import wait_until

LISTING = re.compile(
    r"'diagnosticsd' @[0-9a-f]{8}\n"
    r'\t"ping":\{"host":"String","timeout":"Integer","count":"Integer","size":"Integer"\}\n'
    r'\t"tracert":\{"host":"String","timeout":"Integer"\}\n'
    # The agents' object follows, with methods of its own.
    r"'diagnosticsd\.tr181' @[0-9a-f]{8}\n(\t\"[A-Za-z_]+\":\{.*\}\n)+")


@pytest.fixture
def sandbox():
    with Topology() as topo:
        a = topo.add_host("a")
        with Sandbox(a) as sb:
            yield sb


def test_without_a_broker_exits_255_with_the_message(sandbox):
    r = sandbox.run([binary("diagnosticsd")], check=False, timeout=10)
    assert r.returncode == 255
    assert r.stderr == "Failed to connect to ubus\n"
    assert r.stdout == ""


def test_registers_the_object_with_exactly_its_two_methods_and_the_agents_object(sandbox):
    sandbox.start_ubusd()
    sandbox.start_daemon()
    r = sandbox.ubus("-v", "list", check=True)
    assert LISTING.fullmatch(r.stdout), r.stdout
    assert sandbox.ubus("list", check=True).stdout == "diagnosticsd\ndiagnosticsd.tr181\n"


def test_the_loop_ending_exits_0(sandbox):
    sandbox.start_ubusd()
    daemon = sandbox.start_daemon()
    daemon.send_signal(signal.SIGTERM)
    assert daemon.wait(timeout=10) == 0
    assert "Failed" not in sandbox.daemon_log()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_lost_broker_neither_crashes_nor_spins(sandbox):
    # The daemon installs nothing for a lost connection: the bus library's
    # default decides whether the loop ends. Either way it must end cleanly
    # or sit idle, never crash or busy-loop on the dead socket.
    sandbox.start_ubusd()
    daemon = sandbox.start_daemon()
    sandbox.ubusd.send_signal(signal.SIGKILL)
    sandbox.ubusd.wait(timeout=10)
    try:
        assert daemon.wait(timeout=1) == 0
        return
    except subprocess.TimeoutExpired:
        pass
    before = cpu_seconds(daemon.pid)
    time.sleep(1)
    assert cpu_seconds(daemon.pid) - before < 0.2
    daemon.send_signal(signal.SIGTERM)
    assert daemon.wait(timeout=10) == 0


def test_refused_registration_is_reported_and_the_daemon_stays_up(sandbox, tmp_path):
    sandbox.start_ubusd()
    sandbox.start_daemon()
    log = tmp_path / "second.log"
    with open(log, "w") as out:
        second = sandbox.popen([binary("diagnosticsd")], stdout=out, stderr=subprocess.STDOUT)
    assert wait_until(lambda: "Failed to add object" in log.read_text(), timeout=10)
    assert log.read_text() == "Failed to add object: Invalid argument\n"
    with pytest.raises(subprocess.TimeoutExpired):
        second.wait(timeout=0.5)
    # The first registration is untouched and still serves.
    assert LISTING.fullmatch(sandbox.ubus("-v", "list", check=True).stdout)
    second.send_signal(signal.SIGTERM)
    assert second.wait(timeout=10) == 0
