"""A dnsmasq server inside a host's namespace, serving only test names."""
import os
import subprocess
import time


class Dnsmasq:
    def __init__(self, host, address, records=None, extra=None, port=53):
        self.host = host
        self.address = address
        self.port = port
        self.log_path = os.path.join(host.topo.workdir, f"dnsmasq-{host.name}-{address.replace(':', '_')}.log")
        cmd = ["dnsmasq", "--keep-in-foreground", "-C", "/dev/null", "--no-resolv", "--no-hosts",
               "--bind-interfaces", f"--listen-address={address}", f"--port={port}",
               # NODATA for AAAA of an A-only name rather than REFUSED
               "--local=/test/",
               # the default pid file is shared by every run on the machine
               "--pid-file=", "--user=root",
               "--log-queries", f"--log-facility={self.log_path}"]
        for name, addrs in (records or {}).items():
            if isinstance(addrs, str):
                addrs = [addrs]
            for a in addrs:
                cmd.append(f"--address=/{name}/{a}")
        cmd += list(extra or [])
        self.proc = host.popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._wait_listening()

    def _listening(self):
        r = self.host.run(["ss", "-Hlun", f"sport = :{self.port}"], check=False)
        want = f"[{self.address}]:{self.port}" if ":" in self.address else f"{self.address}:{self.port}"
        return any(want in line for line in r.stdout.splitlines())

    def _wait_listening(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                err = self.proc.stderr.read() if self.proc.stderr else ""
                raise RuntimeError(f"dnsmasq on {self.host.name} exited ({self.proc.returncode}): {err}")
            if self._listening():
                return
            time.sleep(0.05)
        raise TimeoutError(f"dnsmasq on {self.host.name} does not listen on {self.address}:{self.port}")

    def log_text(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def queries(self):
        """The names asked, in order, as (type, name) pairs from the query log."""
        out = []
        for line in self.log_text().splitlines():
            parts = line.split()
            for i, p in enumerate(parts):
                if p.startswith("query[") and i + 1 < len(parts):
                    out.append((p[6:-1], parts[i + 1]))
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
