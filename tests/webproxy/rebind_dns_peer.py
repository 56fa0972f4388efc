#!/usr/bin/python3
"""A name server that answers one way when the proxy checks a name and
another way when it connects: on 127.0.0.1:53 (a test's own namespace).

For an A query of a name beginning with "late": NXDOMAIN the first time,
127.0.0.1 every later time. With "flip": 198.51.100.9 the first time,
127.0.0.1 later. With "wl": 127.0.0.1 every time. Every other name, and
every other query type: an empty answer. Prints "listening" once bound, and "asked NAME COUNT" for every
A query. Ends when its standard input closes.
"""

import os
import socket
import struct
import sys
import threading


def end_on_eof():
    sys.stdin.read()
    os._exit(0)


asked = {}
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
threading.Thread(target=end_on_eof, daemon=True).start()
print("listening", flush=True)
while True:
    data, peer = s.recvfrom(4096)
    if len(data) < 12:
        continue
    pos = 12
    labels = []
    while pos < len(data) and data[pos] != 0:
        n = data[pos]
        labels.append(data[pos + 1:pos + 1 + n].decode("latin-1").lower())
        pos += 1 + n
    question_end = pos + 5
    if question_end > len(data):
        continue
    qtype = struct.unpack("!H", data[pos + 1:pos + 3])[0]
    name = ".".join(labels)
    rcode = 0
    address = None
    if qtype == 1 and name.startswith("wl"):
        address = "127.0.0.1"
    elif qtype == 1 and name.startswith(("late", "flip")):
        asked[name] = asked.get(name, 0) + 1
        print("asked %s %d" % (name, asked[name]), flush=True)
        first = asked[name] == 1
        if name.startswith("late"):
            if first:
                rcode = 3
            else:
                address = "127.0.0.1"
        else:
            address = "198.51.100.9" if first else "127.0.0.1"
    flags = 0x8180 | rcode
    head = data[:2] + struct.pack("!HHHHH", flags, 1, 1 if address else 0, 0, 0)
    answer = b""
    if address:
        answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 0, 4) + socket.inet_aton(address)
    s.sendto(head + data[12:question_end] + answer, peer)
