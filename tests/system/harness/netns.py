"""Network namespaces: unique names per run, creation with a private resolver
configuration, command execution and thorough removal."""
import itertools
import os
import random
import shutil
import signal
import subprocess
import time

from . import cleanup

PREFIX = "dtst"
NETNS_ETC = "/etc/netns"
NETNS_RUN = "/run/netns"


def _base36(n):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    out = ""
    while True:
        n, r = divmod(n, 36)
        out = digits[r] + out
        if n == 0:
            return out


# pid ties the names to a live process (so stale ones can be recognised),
# the random part keeps a reused pid from colliding with leftovers.
RUN_ID = f"{_base36(os.getpid())}{_base36(36 ** 2 + random.randrange(36 ** 2))[-2:]}"
_counter = itertools.count(1)


def unique_name(label):
    label = "".join(c if c.isalnum() else "_" for c in label)[:20]
    return f"{PREFIX}-{RUN_ID}-{next(_counter)}-{label}"


def exec_prefix(ns):
    return ["ip", "netns", "exec", ns]


def run(cmd, check=True, timeout=60, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    r = subprocess.run(cmd, timeout=timeout, **kwargs)
    if check and r.returncode != 0:
        raise subprocess.CalledProcessError(r.returncode, cmd, r.stdout, r.stderr)
    return r


def pids(ns):
    r = run(["ip", "netns", "pids", ns], check=False)
    return [int(p) for p in r.stdout.split() if p.isdigit()]


def kill_pids(ns):
    """Kills whatever still runs in the namespace; a namespace whose processes
    live on would keep its interfaces (and their addresses) alive."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        left = pids(ns)
        if not left:
            return
        for p in left:
            try:
                os.kill(p, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and pids(ns):
            time.sleep(0.02)


def delete(ns):
    kill_pids(ns)
    run(["ip", "netns", "del", ns], check=False)
    shutil.rmtree(os.path.join(NETNS_ETC, ns), ignore_errors=True)


DEFAULT_HOSTS = "127.0.0.1 localhost\n::1 localhost\n"
# Only the namespace's own loopback: no lookup can leave the namespace.
DEFAULT_RESOLV = "nameserver 127.0.0.1\n"


def etc_dir(ns):
    return os.path.join(NETNS_ETC, ns)


def write_etc(ns, name, text):
    path = os.path.join(etc_dir(ns), name)
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)
    return path


def _setup_script(router):
    # accept_dad before any address exists, or the first IPv6 probes stall;
    # icmp_ratemask=0 since icmp_ratelimit alone still limits some types.
    sysctls = [
        "net.ipv4.icmp_ratemask=0",
        "net.ipv4.icmp_ratelimit=0",
        "net.ipv6.icmp.ratelimit=0",
        "net.ipv6.conf.all.accept_dad=0",
        "net.ipv6.conf.default.accept_dad=0",
    ]
    if router:
        sysctls += ["net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"]
    return "set -e; sysctl -qw " + " ".join(sysctls) + "; ip link set lo up"


def create(label, router=False):
    """Creates a configured namespace; its removal is registered at once."""
    ns = unique_name(label)
    os.makedirs(etc_dir(ns), exist_ok=True)
    write_etc(ns, "hosts", DEFAULT_HOSTS)
    write_etc(ns, "resolv.conf", DEFAULT_RESOLV)
    token = cleanup.register(lambda: delete(ns))
    try:
        run(["ip", "netns", "add", ns])
        run(exec_prefix(ns) + ["sh", "-c", _setup_script(router)])
    except BaseException:
        cleanup.forget(token)
        delete(ns)
        raise
    return ns, token


def sweep_stale():
    """Removes namespaces left by runs that were killed outright (their pid is gone)."""
    try:
        names = os.listdir(NETNS_RUN)
    except FileNotFoundError:
        names = []
    try:
        names += [n for n in os.listdir(NETNS_ETC) if n not in names]
    except FileNotFoundError:
        pass
    for ns in names:
        parts = ns.split("-")
        if len(parts) < 4 or parts[0] != PREFIX or len(parts[1]) < 3 or parts[1] == RUN_ID:
            continue
        try:
            pid = int(parts[1][:-2], 36)
        except ValueError:
            continue
        if pid != os.getpid() and not os.path.exists(f"/proc/{pid}"):
            delete(ns)
