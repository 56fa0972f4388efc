#!/usr/bin/env python3
"""A hostile HTTP origin for large downloads: answers whose framing lies,
bodies that go on past their length, resets in the middle of a body.

Usage: hostile_large_origin.py PORT DIRECTORY

Each connection is kept open for further requests unless a shape ends it.
NAME is a file of DIRECTORY; N a byte count.
  GET /files/NAME         the file with its Content-Length
  GET /over/NAME          the file with its Content-Length, then at once a
                          second answer nobody asked for ("SMUGGLED")
  GET /rst/NAME?N         the file's Content-Length, its first N bytes, then
                          a reset
  GET /status/CODE/NAME   status CODE (204, 304) with the file's
                          Content-Length and the file sent as a body anyway
  HEAD /files/NAME        the header, then the file sent as a body anyway
  GET /partial/NAME       206 with a Content-Range over the first half of a
                          resource twice the file's size, the file as body
  GET /coded/CODING/NAME  the file with its Content-Length and
                          Content-Encoding CODING, unchanged
  GET /interim/NAME       a 103 with a Content-Length of 5 and no body, then
                          the file with its Content-Length
  GET /twocl/NAME?N       the file with two Content-Length headers: its
                          length, and its length plus N
  GET /clte/NAME          the file as chunks, with Transfer-Encoding
                          chunked and its Content-Length both
  GET /stream/NAME?N      N bytes with their Content-Length: the file over
                          and over, as fast as the other end takes them
  GET /ragged/NAME?N      the file with its Content-Length in pieces of 1 to
                          N bytes (a fixed random sequence), each pushed out
                          alone, a millisecond apart every 16 pieces
"""

import os
import random
import socket
import socketserver
import struct
import sys
import time
import urllib.parse

ROOT = sys.argv[2]
SMUGGLED = b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nSMUGGLED"


def read_request(conn, pending):
    while b"\r\n\r\n" not in pending:
        part = conn.recv(65536)
        if not part:
            return None, None, b""
        pending += part
    head, _, rest = pending.partition(b"\r\n\r\n")
    words = head.split(b"\r\n", 1)[0].split(b" ")
    target = words[1].decode("latin-1")
    # Through a proxy the target is absolute.
    if target.startswith("http://"):
        target = "/" + target.split("/", 3)[3]
    return words[0].decode("latin-1"), target, rest


def file_of(name):
    with open(os.path.join(ROOT, os.path.basename(name)), "rb") as f:
        return f.read()


def header(status, length, extra=""):
    return ("HTTP/1.1 %s\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n%s\r\n"
            % (status, length, extra)).encode("latin-1")


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        pending = b""
        try:
            while True:
                method, target, pending = read_request(conn, pending)
                if method is None:
                    return
                if not self.answer(conn, method, target):
                    return
        except OSError:
            return

    def answer(self, conn, method, target):
        path, _, arg = target.partition("?")
        parts = path.split("/")
        shape = parts[1]
        data = file_of(parts[-1])
        if method == "HEAD":
            conn.sendall(header("200 OK", len(data)) + data)
        elif shape == "files":
            conn.sendall(header("200 OK", len(data)) + data)
        elif shape == "over":
            conn.sendall(header("200 OK", len(data)) + data + SMUGGLED)
        elif shape == "rst":
            conn.sendall(header("200 OK", len(data)) + data[:int(arg)])
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return False
        elif shape == "status":
            reason = {"204": "No Content", "304": "Not Modified"}.get(parts[2], "X")
            conn.sendall(header(parts[2] + " " + reason, len(data)) + data)
        elif shape == "partial":
            extra = "Content-Range: bytes 0-%d/%d\r\n" % (len(data) - 1, 2 * len(data))
            conn.sendall(header("206 Partial Content", len(data), extra) + data)
        elif shape == "interim":
            conn.sendall(b"HTTP/1.1 103 Early Hints\r\nContent-Length: 5\r\n\r\n" + header("200 OK", len(data)) + data)
        elif shape == "twocl":
            extra = "Content-Length: %d\r\n" % (len(data) + int(arg))
            conn.sendall(header("200 OK", len(data), extra) + data)
        elif shape == "clte":
            body = b"%x\r\n" % len(data) + data + b"\r\n0\r\n\r\n"
            conn.sendall(header("200 OK", len(data), "Transfer-Encoding: chunked\r\n") + body)
        elif shape == "stream":
            total = int(arg.partition("&")[0])
            block = data * (1048576 // len(data) + 1)
            conn.sendall(header("200 OK", total))
            while total > 0:
                part = block[:min(total, len(block))]
                conn.sendall(part)
                total -= len(part)
        elif shape == "ragged":
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.sendall(header("200 OK", len(data)))
            pieces = random.Random(len(data))
            at = 0
            count = 0
            while at < len(data):
                step = pieces.randint(1, int(arg))
                conn.sendall(data[at:at + step])
                at += step
                count += 1
                if count % 16 == 0:
                    time.sleep(0.001)
        elif shape == "coded":
            conn.sendall(header("200 OK", len(data), "Content-Encoding: %s\r\n" % urllib.parse.unquote(parts[2])) + data)
        else:
            conn.sendall(header("404 Not Found", 0))
        return True


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    # Tests open dozens of connections at once; on a loaded machine the
    # default backlog of 5 drops their SYNs and a connect waits seconds.
    request_queue_size = 128


if __name__ == "__main__":
    server = Server(("127.0.0.1", int(sys.argv[1])), Handler)
    print("listening", flush=True)
    server.serve_forever()
