"""A host's network namespace plus a private mount namespace, so the fixed
paths of the daemon and the bus (/tmp/diagnostics, /var/run/ubus/ubus.sock)
belong to one test."""
import os
import signal
import subprocess
import time

from . import cleanup
from .paths import binary, build_dir, require, source_dir

UBUS_SOCKET = "/var/run/ubus/ubus.sock"

# Mounts after entering the network namespace: /var/run links to /run.
# Directories of the build that lie under /tmp or /run would vanish under the
# tmpfs: they are held open first and bound back in place afterwards.
# The holder then only waits; commands join it with nsenter.
_HOLDER = """set -e
resolv=$1 hosts=$2
shift 2
n=2
for d in "$@"; do n=$((n + 1)); eval "exec $n<\\"\\$d\\""; done
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=755 tmpfs /var/run
n=2
for d in "$@"; do n=$((n + 1)); mkdir -p "$d"; mount --no-canonicalize --bind "/proc/self/fd/$n" "$d"; done
mount --bind "$resolv" /etc/resolv.conf
mount --bind "$hosts" /etc/hosts
mkdir -p /tmp/diagnostics
echo ready
exec sleep infinity
"""


def _hidden_dirs():
    """Build and source directories that the sandbox's tmpfs mounts would hide."""
    out = []
    for d in (build_dir(), source_dir()):
        real = os.path.realpath(d)
        if any(real == top or real.startswith(top + "/") for top in ("/tmp", "/run")) \
                and os.path.isdir(real) and real not in out:
            out.append(real)
    # the outer directory first, so it does not cover the inner one
    return sorted(out, key=len)


def _stop(proc, timeout=3):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Sandbox:
    def __init__(self, host):
        self.host = host
        self.holder = None
        self._procs = []
        self._logs = {}
        self._token = None
        self._seq = 0

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start(self):
        topo = self.host.topo
        self._token = cleanup.register(self.close)
        if not hasattr(topo, "_sandboxes"):
            topo._sandboxes = []
        topo._sandboxes.append(self)
        self.holder = subprocess.Popen(
            self.host.cmd(["unshare", "--mount", "--propagation", "private",
                           "sh", "-c", _HOLDER, "holder",
                           self.host.resolv_path, self.host.hosts_path] + _hidden_dirs()),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.holder.stdout.readline()
        if line.strip() != "ready":
            err = self.holder.stderr.read() if self.holder.poll() is not None else ""
            self.close()
            raise RuntimeError(f"sandbox on {self.host.name} did not start: {line!r} {err}")
        self.pid = self.holder.pid
        return self

    def close(self):
        if self._token is not None:
            cleanup.forget(self._token)
            self._token = None
        for p in reversed(self._procs):
            try:
                _stop(p)
            except Exception:
                pass
        self._procs = []
        if self.holder is not None:
            self._kill_members()
            _stop(self.holder)
            self.holder = None
        for f in self._logs.values():
            try:
                f.close()
            except Exception:
                pass
        sbs = getattr(self.host.topo, "_sandboxes", [])
        if self in sbs:
            sbs.remove(self)

    def _kill_members(self):
        """Kills what else lives in the sandbox's mount namespace, such as the
        daemon's traceroute children, which no Popen handle knows about."""
        try:
            mine = os.readlink(f"/proc/{self.holder.pid}/ns/mnt")
        except OSError:
            return
        for _ in range(3):
            found = False
            for entry in os.listdir("/proc"):
                if not entry.isdigit() or int(entry) == self.holder.pid:
                    continue
                try:
                    if os.readlink(f"/proc/{entry}/ns/mnt") != mine:
                        continue
                    os.kill(int(entry), signal.SIGKILL)
                    found = True
                except OSError:
                    continue
            if not found:
                return
            time.sleep(0.05)

    # running things inside
    def cmd(self, cmd):
        if isinstance(cmd, str):
            cmd = ["sh", "-c", cmd]
        return ["nsenter", "--target", str(self.pid), "--mount", "--net"] + list(cmd)

    def run(self, cmd, check=True, timeout=60, **kwargs):
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        full = self.cmd(cmd)
        r = subprocess.run(full, timeout=timeout, **kwargs)
        if check and r.returncode != 0:
            raise subprocess.CalledProcessError(r.returncode, full, r.stdout, r.stderr)
        return r

    def popen(self, cmd, **kwargs):
        """Starts cmd in the sandbox; it is killed when the sandbox closes."""
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        kwargs.setdefault("text", True)
        p = subprocess.Popen(self.cmd(cmd), **kwargs)
        self._procs.append(p)
        return p

    def _logged(self, name, cmd, env=None):
        """Starts cmd with stdout and stderr in one host-side log file."""
        self._seq += 1
        path = os.path.join(self.host.topo.workdir, f"{self.host.name}-{name}-{self._seq}.log")
        f = open(path, "w")
        self._logs[path] = f
        p = self.popen(cmd, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        p.log_path = path
        return p

    @staticmethod
    def _text(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except (FileNotFoundError, TypeError):
            return ""

    def _wait(self, what, ready, proc, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if ready():
                return
            if proc.poll() is not None:
                raise RuntimeError(f"{what} exited with {proc.returncode}:\n{self._text(proc.log_path)}")
            time.sleep(0.02)
        raise TimeoutError(f"{what} not ready after {timeout}s:\n{self._text(proc.log_path)}")

    # the bus and the daemon
    def start_ubusd(self, args=(), timeout=10):
        self.ubusd = self._logged("ubusd", [require(binary("ubusd"))] + list(args))
        self._wait("ubusd", lambda: self.exists(UBUS_SOCKET), self.ubusd, timeout)
        return self.ubusd

    def start_daemon(self, extra_env=None, args=(), timeout=10, wrapper=()):
        """wrapper: a command line the daemon runs under (setpriv and the like)."""
        env = dict(os.environ)
        env.update(extra_env or {})
        self.daemon = self._logged("diagnosticsd", list(wrapper) + [require(binary("diagnosticsd"))] + list(args),
                                   env=env)

        def on_bus():
            r = self.ubus("list", timeout=5)
            return r.returncode == 0 and "diagnosticsd" in r.stdout.split()
        self._wait("diagnosticsd", on_bus, self.daemon, timeout)
        return self.daemon

    def ubusd_log(self):
        return self._text(getattr(getattr(self, "ubusd", None), "log_path", None))

    def daemon_log(self):
        return self._text(getattr(getattr(self, "daemon", None), "log_path", None))

    @staticmethod
    def ubus_path():
        return require(binary("ubus"))

    def ubus(self, *args, timeout=10, check=False):
        """Runs the bundled CLI; returns its CompletedProcess (not checked by default)."""
        return self.run([require(binary("ubus"))] + [str(a) for a in args], check=check, timeout=timeout)

    # files as the sandbox sees them
    def path(self, p):
        """Host-side path of p inside the sandbox. Symlinks are followed inside
        the sandbox's root, since /proc/PID/root would resolve an absolute link
        (such as /var/run -> /run) in the caller's namespace instead."""
        root = f"/proc/{self.pid}/root"
        parts = [c for c in p.split("/") if c]
        resolved = []
        links = 0
        while parts:
            c = parts.pop(0)
            if c == ".":
                continue
            if c == "..":
                if resolved:
                    resolved.pop()
                continue
            candidate = os.path.join(root, *resolved, c)
            if os.path.islink(candidate) and links < 40:
                links += 1
                target = os.readlink(candidate)
                if target.startswith("/"):
                    resolved = []
                parts = [x for x in target.split("/") if x] + parts
            else:
                resolved.append(c)
        return os.path.join(root, *resolved)

    def exists(self, p):
        return os.path.exists(self.path(p))

    def read(self, p):
        try:
            with open(self.path(p), errors="replace") as f:
                return f.read()
        except (FileNotFoundError, NotADirectoryError):
            return None

    def write(self, p, text):
        with open(self.path(p), "w") as f:
            f.write(text)
