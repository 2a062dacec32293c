"""The README's main job: a throw-away routed topology, the bundled bus and
diagnosticsd in the client's sandbox, a ping and a traceroute through the CLI,
both status files printed. Everything is removed on the way out."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Sandbox, Topology, binary  # noqa: E402

PING_FILE = "/tmp/diagnostics/ping_status_file"
TRACE_FILE = "/tmp/diagnostics/traceroute_status_file"


def say(text=""):
    print(text, flush=True)


def banner(text):
    say()
    say(f"== {text}")


def build(topo):
    client = topo.add_host("client")
    r1 = topo.add_router("r1")
    r2 = topo.add_router("r2")
    server = topo.add_host("server")
    topo.add_link(client, r1, "198.51.100.0/30", v6="2001:db8:1::/64")
    topo.add_link(r1, r2, "198.51.100.4/30", v6="2001:db8:2::/64")
    topo.add_link(r2, server, "198.51.100.8/30", v6="2001:db8:3::/64")
    topo.add_routes()
    # Names resolve inside the topology only; nothing reaches the machine's DNS.
    client.set_hosts({"r1.test": r1.addr4, "r2.test": r2.links[0].addr4(r2), "server.test": server.addr4})
    return client, r1, r2, server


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


def wait_for_file(sb, path, timeout):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        text = sb.read(path)
        # The child writes the file in a few steps: wait until it stays the same.
        if text and text.endswith("\n") and text == last:
            return text
        last = text
        time.sleep(0.2)
    return sb.read(path)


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
            banner("ping and tracert through the bundled CLI")
            ok &= ubus(sb, "call", "diagnosticsd", "ping",
                       f'{{"host":"{server.addr4}","count":3}}').returncode == 0
            ok &= ubus(sb, "call", "diagnosticsd", "tracert",
                       f'{{"host":"{server.addr4}","timeout":1}}').returncode == 0
            wait_for_file(sb, TRACE_FILE, timeout=40)
            ok &= show_file(sb, PING_FILE)
            ok &= show_file(sb, TRACE_FILE)
            log = sb.daemon_log().rstrip()
            if log:
                banner("diagnosticsd's output")
                say(log)
    banner("cleaned up: namespaces, sandbox, bus and daemon are gone")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
