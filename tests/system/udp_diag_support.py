"""What the UDP echo client's and the server selection's system tests
share: daemons in sandboxes of their own (each with a private /var/lib, so
the echo server's settings file is the test's), calls to the agents'
object, and the echo server's settings and statistics."""
import json
import time

from harness import Sandbox

OBJECT = "diagnosticsd.tr181"
INVALID = 256 - 2  # the CLI exits with 256 - status
UNKNOWN_TIME = "0001-01-01T00:00:00Z"


def call(sb, method, timeout=60, **values):
    r = sb.ubus("-t", str(timeout), "call", OBJECT, method, json.dumps(values), timeout=timeout + 10)
    return r.returncode, json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else None


def answered(sb, method, **values):
    rc, data = call(sb, method, **values)
    assert rc == 0, (rc, sb.daemon_log())
    return data


class DiagDaemon:
    """A sandbox on host with its own broker and daemon, served once
    "UDPEchoConfig" answers; a context manager."""

    def __init__(self, host):
        self.sb = Sandbox(host)

    def __enter__(self):
        sb = self.sb.__enter__()
        try:
            sb.run(["sh", "-c", "mount -t tmpfs -o mode=755 tmpfs /var/lib && mkdir -m 0750 /var/lib/diagnosticsd"])
            sb.start_ubusd()
            sb.start_daemon()
            deadline = time.monotonic() + 10
            while call(sb, "UDPEchoConfig")[0] != 0:
                assert time.monotonic() < deadline, sb.daemon_log()
                time.sleep(0.02)
        except BaseException:
            self.sb.__exit__(None, None, None)
            raise
        return sb

    def __exit__(self, *exc):
        return self.sb.__exit__(*exc)


def echo_server(sb, port, echo_plus=True):
    """The daemon's echo server on, on port; its statistics start at zero."""
    answered(sb, "UDPEchoConfig", Enable=False)
    settings = answered(sb, "UDPEchoConfig", Enable=True, UDPPort=port, EchoPlusEnabled=echo_plus)
    assert settings["Enable"] is True and settings["UDPPort"] == port
    status = answered(sb, "UDPEchoConfig")
    assert status["X_DIAGNOSTICSD_Listening"] is True and status["PacketsReceived"] == 0, status
    return status


def server_counts(sb):
    status = answered(sb, "UDPEchoConfig")
    return status["PacketsReceived"], status["PacketsResponded"]
