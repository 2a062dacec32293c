"""The README's main job: a throw-away routed topology, the bundled bus and
diagnosticsd in the client's sandbox, a ping and a traceroute through the CLI,
their completion events as `ubus listen` shows them, each beside its status
file. Everything is removed on the way out."""
import os
import queue
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Sandbox, Topology, binary, shapes  # noqa: E402

PING_FILE = "/tmp/diagnostics/ping_status_file"
TRACE_FILE = "/tmp/diagnostics/traceroute_status_file"


def say(text=""):
    print(text, flush=True)


def banner(text):
    say()
    say(f"== {text}")


def build(topo):
    ch = shapes.chain(topo, near="client", far="server", v6=True)
    # Names resolve inside the topology only; nothing reaches the machine's DNS.
    ch.near.set_hosts(ch.names())
    return ch.near, ch.r1, ch.r2, ch.far


def show_topology(client, r1, r2, server):
    banner("topology (each box is its own network namespace)")
    say(f"  client {client.addr4}  --  {r1.links[0].addr4(r1)} r1 {r1.links[1].addr4(r1)}"
        f"  --  {r2.links[0].addr4(r2)} r2 {r2.links[1].addr4(r2)}  --  {server.addr4} server")
    say(f"  namespaces: {client.ns} {r1.ns} {r2.ns} {server.ns}")


def show_sandbox(sb):
    banner("client's sandbox: own network namespace, private mount namespace")
    say(sb.run(["sh", "-c", "ip -brief addr; echo; ip route; echo; "
                "grep -E \" /(tmp|run) \" /proc/self/mounts; ls -ld /tmp/diagnostics"]).stdout.rstrip())


def ubus(sb, *args, timeout=20):
    say(f"$ ubus {' '.join(args)}")
    r = sb.ubus(*args, timeout=timeout)
    out = (r.stdout + r.stderr).rstrip()
    if out:
        say(out)
    say(f"(exit status {r.returncode})")
    return r


class EventWatch:
    """`ubus listen 'diagnosticsd.*'` in the sandbox; its lines queue up."""

    def __init__(self, sb):
        self.lines = queue.Queue()
        say("$ ubus listen 'diagnosticsd.*' &")
        self.proc = sb.popen([binary("ubus"), "listen", "diagnosticsd.*"], stdin=subprocess.DEVNULL)
        threading.Thread(target=self._pump, daemon=True).start()
        # Registered once a test event of our own comes back.
        for _ in range(50):
            sb.ubus("send", "diagnosticsd.ready", "{}")
            try:
                if "diagnosticsd.ready" in self.lines.get(timeout=0.2):
                    return
            except queue.Empty:
                pass

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def show_next(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            say("(no event)")
            return False
        say(f"event: {line}")
        return True


def show_file(sb, path):
    banner(path)
    text = sb.read(path)
    say(text.rstrip("\n") if text is not None else "(missing)")
    return text is not None


def main():
    ok = True
    with Topology() as topo:
        client, r1, r2, server = build(topo)
        show_topology(client, r1, r2, server)
        with Sandbox(client) as sb:
            show_sandbox(sb)
            banner("bundled ubusd at /var/run/ubus/ubus.sock")
            sb.start_ubusd()
            if not os.access(binary("diagnosticsd"), os.X_OK):
                say(f"diagnosticsd is not built yet ({binary('diagnosticsd')}); the bus alone:")
                ubus(sb, "-v", "list")
                return 0
            sb.start_daemon()
            banner("diagnosticsd on the bus")
            ubus(sb, "-v", "list")
            banner("ping and tracert through the bundled CLI, their events as they arrive")
            events = EventWatch(sb)
            ok &= ubus(sb, "call", "diagnosticsd", "ping",
                       f'{{"host":"{server.addr4}","count":3}}').returncode == 0
            ok &= events.show_next(timeout=20)
            ok &= show_file(sb, PING_FILE)
            banner("tracert")
            ok &= ubus(sb, "call", "diagnosticsd", "tracert",
                       f'{{"host":"{server.addr4}","timeout":1}}').returncode == 0
            # The event is the signal that the trace has ended and its file is in place.
            ok &= events.show_next(timeout=40)
            ok &= show_file(sb, TRACE_FILE)
            log = sb.daemon_log().rstrip()
            if log:
                banner("diagnosticsd's output")
                say(log)
    banner("cleaned up: namespaces, sandbox, bus and daemon are gone")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
