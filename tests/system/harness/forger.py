"""A router that forges echo replies "from" a silent host: for every echo
request it sees on its way, it sends the prober what a forger can make
without the request's random payload (replies for the next identifiers,
replies with the wrong payload), and a copy of the request's own payload
with a wrong ICMP checksum. Prints "ready" once it reads; runs until killed.

    forger.py IFNAME TARGET4 TARGET6
"""
import select
import socket
import struct
import subprocess
import sys

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
IPPROTO_ICMPV6 = 58


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff


def echo4(ident, seq, payload, good=True):
    head = struct.pack("!BBHHH", 0, 0, 0, ident, seq)
    s = checksum(head + payload)
    if not good:
        s ^= 0x5a5a
    return struct.pack("!BBHHH", 0, 0, s, ident, seq) + payload


def ipv4(src, dst, icmp):
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 0, 0, 64, 1, 0,
                       socket.inet_aton(src), socket.inet_aton(dst))
    return head[:10] + struct.pack("!H", checksum(head)) + head[12:] + icmp


def echo6(src, dst, ident, seq, payload):
    body = struct.pack("!BBHHH", 129, 0, 0, ident, seq) + payload
    pseudo = socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) + \
        struct.pack("!I3xB", len(body), IPPROTO_ICMPV6)
    s = checksum(pseudo + body)
    body = body[:2] + struct.pack("!H", s) + body[4:]
    head = struct.pack("!IHBB16s16s", 6 << 28, len(body), IPPROTO_ICMPV6, 64,
                       socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst))
    return head + body


def forgeries(ident, seq, payload):
    """(ident, seq, payload, good checksum) of each forged reply to one request."""
    out = [((ident + k) & 0xffff, s, bytes(len(payload)), True) for k in range(1, 5) for s in range(1, 6)]
    out.append((ident, seq, bytes(len(payload)), True))   # the right numbers, not the payload
    out.append((ident, seq, b"", True))                   # no payload at all
    out.append((ident, seq, payload, False))              # the very payload, a wrong checksum
    return out


def main():
    ifname, target4, target6 = sys.argv[1:4]
    sniff = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    sniff.bind((ifname, ETH_P_ALL))
    raw4 = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    raw6 = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
    print("ready", flush=True)
    while True:
        select.select([sniff], [], [])
        data, (_, ethertype, pkttype, _, _) = sniff.recvfrom(65535)
        if pkttype == PACKET_OUTGOING:
            continue
        if ethertype == 0x0800 and len(data) >= 28 and data[9] == 1:
            ihl = (data[0] & 0x0f) * 4
            src, dst = socket.inet_ntoa(data[12:16]), socket.inet_ntoa(data[16:20])
            icmp = data[ihl:]
            if dst != target4 or icmp[0] != 8:
                continue
            ident, seq = struct.unpack("!HH", icmp[4:8])
            for i, s, p, good in forgeries(ident, seq, icmp[8:]):
                raw4.sendto(ipv4(target4, src, echo4(i, s, p, good)), (src, 0))
        elif ethertype == 0x86dd and len(data) >= 48 and data[6] == IPPROTO_ICMPV6:
            src = socket.inet_ntop(socket.AF_INET6, data[8:24])
            dst = socket.inet_ntop(socket.AF_INET6, data[24:40])
            icmp = data[40:]
            if dst != target6 or icmp[0] != 128:
                continue
            ident, seq = struct.unpack("!HH", icmp[4:8])
            # The kernel drops an ICMPv6 message with a wrong checksum itself.
            for i, s, p, good in forgeries(ident, seq, icmp[8:]):
                if good:
                    raw6.sendto(echo6(target6, src, i, s, p), (src, 0))


class Forger:
    """The forger running on host until stopped."""

    def __init__(self, host, ifname, target4, target6):
        self.host = host
        self.argv = ["/usr/bin/python3", __file__, ifname, target4, target6]
        self.proc = None

    def __enter__(self):
        self.proc = self.host.popen(self.argv, stdin=subprocess.DEVNULL)
        if self.proc.stdout.readline().strip() != "ready":
            self.proc.kill()
            raise RuntimeError(f"forger did not start: {self.proc.stderr.read()}")
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        return False


if __name__ == "__main__":
    main()
