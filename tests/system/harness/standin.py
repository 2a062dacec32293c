"""A user-space stand-in that answers probes in the kernel's place, late,
twice, out of order or behind forged answers, so that tests can show which
answer a prober takes for which probe.

On a router (mode "expiry") it answers the UDP probes that expire there
(TTL or hop limit 1 on arrival) with ICMP / ICMPv6 time exceeded; on a
destination (mode "echo") it answers echo requests with echo replies. It
reads the probes with an AF_PACKET socket on the given interfaces, and sends
its answers from raw sockets marked with MARK; an nftables output rule drops
the kernel's own answers of that kind unless they carry the mark.

Started from the test as a program inside the host's namespace:

    StandIn(host, "expiry", [ifname], delay=0.5).start()

Options (all answers of one run behave alike):
    delay    seconds between a probe's arrival and its answer
    copies   how many times each answer is sent, `gap` seconds apart
    reorder  "hold": an answer waits for the next probe and goes out right
             after that probe's own answer; "stale": every answer is followed
             by a repeat of the previous probe's answer
    foreign  at each probe's arrival, answers that are not for it go out at
             once: for echo, replies with another identifier or sequence and
             errors quoting another request; for expiry, time exceeded quoting
             another UDP datagram (other ports and checksum) and an echo reply
"""
import heapq
import os
import select
import socket
import struct
import subprocess
import sys
import time

MARK = 0x5d1a
ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800
ETH_P_IPV6 = 0x86DD
PACKET_OUTGOING = 4
SO_MARK = getattr(socket, "SO_MARK", 36)
# The longest quote the kernel sends: what fits the minimum MTU.
QUOTE4 = 576 - 20 - 8
QUOTE6 = 1280 - 40 - 8


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def icmp4(type_, code, rest):
    head = struct.pack("!BBH", type_, code, 0)
    return struct.pack("!BBH", type_, code, checksum(head + rest)) + rest


def icmp6(type_, code, rest):
    # The kernel fills in the ICMPv6 checksum of a raw ICMPv6 socket.
    return struct.pack("!BBH", type_, code, 0) + rest


class Packet:
    """One IPv4 or IPv6 datagram as read from the link."""

    def __init__(self, data, family):
        self.data, self.family = data, family
        if family == 4:
            ihl = (data[0] & 0x0f) * 4
            self.ttl, self.proto = data[8], data[9]
            self.src = socket.inet_ntop(socket.AF_INET, data[12:16])
            self.dst = socket.inet_ntop(socket.AF_INET, data[16:20])
            self.payload = data[ihl:]
        else:
            self.ttl, self.proto = data[7], data[6]
            self.src = socket.inet_ntop(socket.AF_INET6, data[8:24])
            self.dst = socket.inet_ntop(socket.AF_INET6, data[24:40])
            self.payload = data[40:]


def parse(data, ethertype):
    if ethertype == ETH_P_IP and len(data) >= 20 and data[0] >> 4 == 4:
        return Packet(data, 4)
    if ethertype == ETH_P_IPV6 and len(data) >= 40 and data[0] >> 4 == 6:
        return Packet(data, 6)
    return None


def with_other_udp_identity(datagram, family):
    """The same datagram as if another program had sent it: other ports,
    another checksum."""
    b = bytearray(datagram)
    at = (b[0] & 0x0f) * 4 if family == 4 else 40
    sport, dport, length, csum = struct.unpack("!HHHH", b[at:at + 8])
    b[at:at + 8] = struct.pack("!HHHH", sport ^ 0x4000, dport ^ 0x0100, length, csum ^ 0x0101)
    return bytes(b)


class Answers:
    def __init__(self, mode, delay, copies, gap, reorder, foreign, addresses):
        self.mode, self.delay, self.copies, self.gap = mode, delay, copies, gap
        self.reorder, self.foreign = reorder, foreign
        self.addresses = set(addresses)
        self.queue = []   # (due, seq, family, destination, message)
        self.seq = 0
        self.held = None  # reorder "hold": (family, destination, message)
        self.previous = {}  # reorder "stale": per prober, the last answer
        self.sock4 = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self.sock6 = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        for s in (self.sock4, self.sock6):
            s.setsockopt(socket.SOL_SOCKET, SO_MARK, MARK)

    def schedule(self, due, family, destination, message):
        self.seq += 1
        heapq.heappush(self.queue, (due, self.seq, family, destination, message))

    def send_due(self):
        now = time.monotonic()
        while self.queue and self.queue[0][0] <= now:
            _, _, family, destination, message = heapq.heappop(self.queue)
            sock = self.sock4 if family == 4 else self.sock6
            try:
                sock.sendto(message, (destination, 0))
            except OSError as e:
                print(f"standin: send to {destination}: {e}", file=sys.stderr, flush=True)

    def timeout(self):
        if not self.queue:
            return None
        return max(0.0, self.queue[0][0] - time.monotonic())

    # what a probe gets back
    def answer_for(self, p):
        if self.mode == "expiry":
            if p.proto != 17 or p.ttl != 1 or p.dst in self.addresses:
                return None
            if p.family == 4:
                return icmp4(11, 0, b"\0" * 4 + p.data[:QUOTE4])
            return icmp6(3, 0, b"\0" * 4 + p.data[:QUOTE6])
        if p.dst not in self.addresses or len(p.payload) < 8:
            return None
        if p.family == 4 and p.proto == 1 and p.payload[0] == 8:
            return icmp4(0, 0, p.payload[4:])
        if p.family == 6 and p.proto == 58 and p.payload[0] == 128:
            return icmp6(129, 0, p.payload[4:])
        return None

    def foreign_for(self, p):
        if self.mode == "expiry":
            quote = with_other_udp_identity(p.data, p.family)
            if p.family == 4:
                return [icmp4(11, 0, b"\0" * 4 + quote[:QUOTE4]),
                        icmp4(3, 3, b"\0" * 4 + quote[:QUOTE4]),
                        icmp4(0, 0, struct.pack("!HH", 0x1234, 1) + b"\0" * 8)]
            return [icmp6(3, 0, b"\0" * 4 + quote[:QUOTE6]),
                    icmp6(1, 4, b"\0" * 4 + quote[:QUOTE6]),
                    icmp6(129, 0, struct.pack("!HH", 0x1234, 1) + b"\0" * 8)]
        ident, seq = struct.unpack("!HH", p.payload[4:8])
        body = p.payload[8:]
        out = []
        for i, s in ((ident ^ 0x8000, seq), (ident, (seq + 1) & 0xffff), (ident, (seq - 1) & 0xffff)):
            rest = struct.pack("!HH", i, s) + body
            out.append(icmp4(0, 0, rest) if p.family == 4 else icmp6(129, 0, rest))
        # Errors quoting requests that are not this one.
        for i, s in ((ident ^ 0x8000, seq), (ident, (seq + 1) & 0xffff)):
            if p.family == 4:
                head = bytearray(p.data[:(p.data[0] & 0x0f) * 4])
                req = bytearray(p.payload[:8])
                struct.pack_into("!HH", req, 4, i, s)
                struct.pack_into("!H", req, 2, 0)
                struct.pack_into("!H", req, 2, checksum(bytes(req) + body))
                out.append(icmp4(3, 1, b"\0" * 4 + bytes(head) + bytes(req)))
            else:
                req = bytearray(p.payload[:8])
                struct.pack_into("!HH", req, 4, i, s)
                out.append(icmp6(1, 3, b"\0" * 4 + p.data[:40] + bytes(req)))
        return out

    def take(self, p):
        message = self.answer_for(p)
        if message is None:
            return
        now = time.monotonic()
        if self.foreign:
            for m in self.foreign_for(p):
                self.schedule(now, p.family, p.src, m)
        due = now + self.delay
        for n in range(self.copies):
            self.schedule(due + n * self.gap, p.family, p.src, message)
        if self.reorder == "hold":
            if self.held is None:
                # This answer waits for the next probe; only that one's goes out.
                self.queue = [q for q in self.queue if q[4] is not message]
                heapq.heapify(self.queue)
                self.held = (p.family, p.src, message)
            else:
                family, src, old = self.held
                self.held = None
                self.schedule(due + self.copies * self.gap + 0.001, family, src, old)
        elif self.reorder == "stale":
            key = (p.family, p.src)
            old = self.previous.get(key)
            if old is not None:
                self.schedule(due + self.copies * self.gap + 0.001, p.family, p.src, old)
            self.previous[key] = message


def serve(args):
    interfaces = args.interfaces.split(",")
    answers = Answers(args.mode, args.delay, args.copies, args.gap, args.reorder, args.foreign,
                      args.address or [])
    links = []
    for ifname in interfaces:
        s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
        s.bind((ifname, ETH_P_ALL))
        links.append(s)
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select(links, [], [], answers.timeout())
        for s in readable:
            data, (_, ethertype, pkttype, _, _) = s.recvfrom(65535)
            if pkttype == PACKET_OUTGOING:
                continue
            p = parse(data, ethertype)
            if p is not None:
                answers.take(p)
        answers.send_due()


def main():
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["expiry", "echo"])
    ap.add_argument("interfaces", help="comma-separated interfaces to read probes on")
    ap.add_argument("--address", action="append", help="the host's own addresses")
    ap.add_argument("--delay", type=float, default=0.0)
    ap.add_argument("--copies", type=int, default=1)
    ap.add_argument("--gap", type=float, default=0.0)
    ap.add_argument("--reorder", choices=["hold", "stale"])
    ap.add_argument("--foreign", action="store_true")
    serve(ap.parse_args())


# ---- the test side ------------------------------------------------------------

def kernel_answers_dropped(mode):
    """nftables: the kernel's own answers of this mode are dropped, ours pass."""
    if mode == "expiry":
        rules = (f"icmp type time-exceeded meta mark != {MARK} drop\n"
                 f"    icmpv6 type time-exceeded meta mark != {MARK} drop")
    else:
        rules = (f"icmp type echo-reply meta mark != {MARK} drop\n"
                 f"    icmpv6 type echo-reply meta mark != {MARK} drop")
    return ("table inet standin {\n  chain c {\n"
            "    type filter hook output priority 0; policy accept;\n"
            f"    {rules}\n  }}\n}}\n")


class StandIn:
    """The stand-in running on host; answers as configured until stopped.
    The kernel's own answers stay dropped while the host has the rule; a host
    given one stand-in keeps it (install_rule once, then start/stop)."""

    def __init__(self, host, mode, interfaces, delay=0.0, copies=1, gap=0.0, reorder=None,
                 foreign=False):
        self.host, self.mode = host, mode
        self.argv = ["/usr/bin/python3", os.path.abspath(__file__), mode, ",".join(interfaces),
                     f"--delay={delay}", f"--copies={copies}", f"--gap={gap}"]
        for a in host.addrs4 + host.addrs6:
            self.argv.append(f"--address={a}")
        if reorder:
            self.argv.append(f"--reorder={reorder}")
        if foreign:
            self.argv.append("--foreign")
        self.proc = None

    @staticmethod
    def install_rule(host, mode):
        host.nft(kernel_answers_dropped(mode))

    def start(self):
        self.proc = self.host.popen(self.argv, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            self.proc.kill()
            raise RuntimeError(f"stand-in on {self.host.name} did not start: {self.proc.stderr.read()}")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        err = self.proc.stderr.read() if self.proc else ""
        self.proc = None
        return err

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


if __name__ == "__main__":
    main()
