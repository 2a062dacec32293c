"""A UDP echo client for the echo server's system tests, run inside a
namespace: `python3 udp_echo_client.py '<json arguments>'` prints one JSON
line. Its requests are Echo Plus packets (TestGenSN, then zeroes, then
filler), which a plain server echoes unchanged.

Modes:
  exchange  {to, port, count, size, wait}: one request at a time, each
            waiting up to `wait` s for its answer; a row per request:
            {"answer": {...}} or {"refused": true} (the port is closed:
            ICMP port unreachable) or {"late": true}.
  flood     {to, port, seconds, size, limit}: as fast as it can for
            `seconds` (at most `limit` requests), reading answers as they
            come; then a marker request, repeated until its own answer is
            there, so every answer to the flood has arrived by then.
  hold      {to, port}: one request, "sent" on stdout, then at a line on
            stdin whatever answer is waiting ("answered" or "nothing").
Every answer is checked against the request it carries: the same length
and the same bytes after the header.
"""
import json
import select
import socket
import struct
import sys
import time

HEADER = struct.Struct(">IIIII")
MARKER = 0xFFFFFFFF


def request(gen_sn, size):
    head = HEADER.pack(gen_sn, 0, 0, 0, 0)
    filler = bytes((gen_sn + i) & 0xFF for i in range(max(size - HEADER.size, 0)))
    return (head + filler)[:size] if size < HEADER.size else head + filler


def parse(data, sent_size, gen_sn=None):
    if len(data) != sent_size:
        raise SystemExit(f"answer of {len(data)} bytes to a request of {sent_size}")
    if len(data) < HEADER.size:
        return {"size": len(data)}
    gen, resp, recv_ts, reply_ts, failures = HEADER.unpack_from(data)
    if gen_sn is not None and data[HEADER.size:] != request(gen_sn, sent_size)[HEADER.size:]:
        raise SystemExit("the bytes after the header changed")
    return {"size": len(data), "gen": gen, "resp": resp, "recv_ts": recv_ts, "reply_ts": reply_ts,
            "failures": failures}


def connected(to, port):
    family = socket.AF_INET6 if ":" in to else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    # Taking answers only from the address asked: one from another
    # address of the server's never reaches us.
    s.connect((to, port))
    return s


def exchange(a):
    s = connected(a["to"], a["port"])
    rows = []
    for gen in range(1, a["count"] + 1):
        s.send(request(gen, a["size"]))
        ready, _, _ = select.select([s], [], [], a["wait"])
        if not ready:
            rows.append({"late": True})
            continue
        try:
            rows.append({"answer": parse(s.recv(65536), a["size"], gen)})
        except ConnectionRefusedError:
            rows.append({"refused": True})
    return {"rows": rows}


def flood(a):
    s = connected(a["to"], a["port"])
    s.setblocking(False)
    payload = request(1, a["size"])
    answers, sent, refused = 0, 0, 0
    first = time.monotonic()
    end = first + a["seconds"]

    def drain():
        nonlocal answers, refused
        while True:
            try:
                data = s.recv(65536)
            except BlockingIOError:
                return None
            except ConnectionRefusedError:
                refused += 1
                continue
            row = parse(data, a["size"])
            if row.get("gen") == MARKER:
                return row
            answers += 1

    while time.monotonic() < end and sent < a["limit"]:
        try:
            s.send(payload)
            sent += 1
        except (BlockingIOError, ConnectionRefusedError):
            pass
        if sent % 64 == 0:
            drain()
    last = time.monotonic()
    marker, markers = None, 0
    give_up = last + 10
    while marker is None and time.monotonic() < give_up:
        s.send(request(MARKER, a["size"]))
        markers += 1
        select.select([s], [], [], 0.05)
        marker = drain()
    return {"sent": sent, "markers": markers, "answers": answers, "refused": refused, "first": first,
            "last": last, "marked": time.monotonic(), "marker": marker}


def hold(a):
    s = connected(a["to"], a["port"])
    s.setblocking(False)
    s.send(request(1, 24))
    print("sent", flush=True)
    sys.stdin.readline()
    try:
        s.recv(65536)
        return {"held": "answered"}
    except BlockingIOError:
        return {"held": "nothing"}
    except ConnectionRefusedError:
        return {"held": "refused"}


def main():
    a = json.loads(sys.argv[1])
    print(json.dumps({"exchange": exchange, "flood": flood, "hold": hold}[a["mode"]](a)), flush=True)


if __name__ == "__main__":
    main()
