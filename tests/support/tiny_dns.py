#!/usr/bin/env python3
"""A tiny DNS server for tests: answers A queries for names under .dns.test with 127.0.0.1.
A name whose first label is slowN (slow15.dns.test) is answered only after N seconds, the way a
DNS server that hangs keeps a resolver waiting; other names are answered meanwhile.
A second argument names a file whose first word, read at every query, sets how the server
behaves from then on: "answer" (the default), "silent" (never answers), "nxdomain" (no such
name) or "servfail" (a server failure); a number after it delays every reply by that many
seconds ("nxdomain 3": no such name, after 3 s)."""
import re
import socket
import struct
import sys
import threading

def control() -> list[str]:
    if len(sys.argv) < 3:
        return []
    try:
        with open(sys.argv[2]) as words:
            return words.read().split()
    except OSError:
        return []

def mode() -> str:
    words = control()
    return words[0] if words else "answer"

def delay() -> float:
    words = control()
    return float(words[1]) if len(words) > 1 else 0.0

def answer(query: bytes) -> tuple[bytes, float]:
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    pos, labels = 12, []
    while query[pos] != 0:
        length = query[pos]
        labels.append(query[pos + 1:pos + 1 + length].decode().lower())
        pos += 1 + length
    question = query[12:pos + 5]
    qtype = struct.unpack("!H", query[pos + 1:pos + 3])[0]
    name = ".".join(labels)
    behaviour = mode()
    found = name.endswith(".dns.test") and qtype == 1 and behaviour == "answer"
    flags = 0x8180 if found or (name.endswith(".dns.test") and behaviour == "answer") else 0x8183
    if behaviour == "servfail":
        flags = 0x8182
    header = struct.pack("!HHHHHH", ident, flags, 1, 1 if found else 0, 0, 0)
    record = b""
    if found:
        record = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
    slow = re.match(r"slow(\d+)\.", name)
    return header + question + record, float(slow.group(1)) if slow else delay()

def main() -> None:
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 53))
    print("ready", flush=True)
    while True:
        data, peer = server.recvfrom(512)
        if mode() == "silent":
            continue
        try:
            reply, delay = answer(data)
        except (IndexError, UnicodeDecodeError, struct.error):
            continue
        if delay:
            timer = threading.Timer(delay, server.sendto, (reply, peer))
            timer.daemon = True
            timer.start()
        else:
            server.sendto(reply, peer)

if __name__ == "__main__":
    main()
