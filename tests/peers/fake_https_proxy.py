#!/usr/bin/env python3
"""A stand-in upstream HTTPS proxy on 127.0.0.1 for the CONNECT tests.

Usage: fake_https_proxy.py PORTFILE MODE
Listens on a free port of 127.0.0.1, writes it to PORTFILE, serves one
connection and exits. The CONNECT request it received is written to
PORTFILE.request. MODE "407" answers 407 and closes; MODE "early" answers 200
with a header line, then sends "EARLY" right behind the empty line, then
echoes each piece it receives as "echo:" + piece until the peer closes.
"""
import os
import socket
import sys


def main():
    port_file, mode = sys.argv[1], sys.argv[2]
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(30)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(tmp, port_file)
    conn, _ = server.accept()
    conn.settimeout(30)
    head = b""
    while b"\r\n\r\n" not in head:
        piece = conn.recv(4096)
        if not piece:
            return
        head += piece
    with open(port_file + ".request", "wb") as f:
        f.write(head)
    if mode == "407":
        conn.sendall(b"HTTP/1.0 407 Proxy Authentication Required\r\n"
                     b"Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n")
        conn.close()
        return
    # The answer and the first tunnel bytes in one segment.
    conn.sendall(b"HTTP/1.0 200 Connection established\r\nVia: fake\r\n\r\nEARLY")
    while True:
        piece = conn.recv(4096)
        if not piece:
            break
        conn.sendall(b"echo:" + piece)
    conn.close()


if __name__ == "__main__":
    main()
