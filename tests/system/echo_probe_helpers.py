"""Small helpers of the kolm_ping and kolm_ping6 system tests."""
import re
import subprocess
import time

from harness import driver

# Runs a routine without the raw-socket capability: any socket it tries to
# open fails with "socket error", so a clean result proves none was opened.
WITHOUT_RAW = ["setpriv", "--inh-caps=-net_raw", "--bounding-set=-net_raw", "--"]


class Outcome:
    def __init__(self, proc, elapsed):
        # console entries carry colour sequences; the reset one starts the next line
        self.stdout = re.sub(r"\x1b\[[0-9;]*m", "", proc.stdout)
        self.stderr = proc.stderr
        self.elapsed = elapsed
        self.result = int(re.search(r"^result=(-?\d+)$", self.stdout, re.M).group(1))
        self.identifier = int(re.search(r"^pid=(\d+)$", self.stdout, re.M).group(1)) & 0xFFFF
        g = re.search(r"^G=([0-9a-f]+)$", self.stdout, re.M)
        self.g = bytes.fromhex(g.group(1)) if g else None

    def lines(self, pattern):
        return re.findall(pattern, self.stdout, re.M)


def ping_args(routine, host, interval=0, count=1, size=56, level=7, prefix=()):
    return [*prefix, str(driver("ping_driver")), "-l", str(level), "-t", "2", "--",
            routine, host, str(interval), str(count), str(size)]


def run_ping(host_ns, routine, target, **kw):
    start = time.monotonic()
    proc = host_ns.run(ping_args(routine, target, **kw), check=False)
    assert proc.returncode == 0, proc.stderr
    return Outcome(proc, time.monotonic() - start)


class Capture:
    """tcpdump on one interface of a namespace, for the echo requests that pass."""

    def __init__(self, host_ns, ifname, seconds=6, expr="icmp or icmp6"):
        self.proc = host_ns.popen(
            ["timeout", str(seconds), "tcpdump", "-U", "-l", "-n", "-i", ifname, expr],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # tcpdump says "listening on ..." once its capture is open.
        said = ""
        while "listening" not in said:
            line = self.proc.stderr.readline()
            assert line, f"tcpdump did not start: {said}"
            said += line

    def requests(self):
        out, _ = self.proc.communicate(timeout=30)
        found = re.findall(r"echo request, id (\d+), seq (\d+)", out)
        return [(int(i), int(s)) for i, s in found]
