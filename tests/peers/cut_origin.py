#!/usr/bin/env python3
"""A hostile origin for the HTTP proxy's tests: it breaks its answers off at
a chosen place, with a reset (SO_LINGER 0), a close or a stall.

Usage: cut_origin.py PORT [ADDRESS]

Each request names its answer as /CASE/SIZE (SIZE: the body's length; the
body is lines of text). A connection serves requests one after another, so
a kept-alive proxy connection can be cut on its second request. Cases:

  full        Content-Length and the whole body (kept alive)
  status      part of the status line, then a reset
  headers     the status line and part of the header block, then a reset
  headonly    a header without length (Connection: close), then a reset
  closehalf   a body delimited by the close: half of it, then a reset
  lengthhalf  Content-Length: half of the body, then a reset
  lengthdone  Content-Length: the whole body, then a reset (whole: HEAD too)
  chunksize   chunked: the first chunk, part of the next chunk-size line,
              then a reset
  midchunk    chunked: a chunk of SIZE bytes cut halfway, then a reset
  lastcrlf    chunked: every chunk and "0\\r\\n" without the empty line
              that ends the message, then a reset
  gzip        Content-Encoding gzip with its Content-Length: half of the
              compressed body, then a reset
  gzipclose   the same delimited by the close
  range       206 with Content-Range bytes 0-(SIZE-1)/(2*SIZE): half of
              the part, then a reset
  stall       Content-Length: half of the body, then nothing until the
              peer closes

Listens on ADDRESS (default 127.0.0.1). Prints "listening" once bound.
"""

import gzip
import socket
import struct
import sys
import threading
import time


def body(size):
    line = b"a line of plain text that the proxy passes on unchanged\n"
    return (line * (size // len(line) + 1))[:size]


def reset(conn):
    # Time for what was sent to arrive before the reset drops what is not.
    time.sleep(0.3)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def read_request(conn, pending):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None, b""
        pending += data
    head, rest = pending.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def answer(conn, method, case, size):
    """Sends one answer; True when the connection stays open for the next."""
    data = body(size)
    head_only = method == "HEAD"
    if case == "full":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % size +
                     (b"" if head_only else data))
        return True
    if case == "status":
        conn.sendall(b"HTTP/1.1 20")
    elif case == "headers":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Le")
    elif case == "headonly":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n")
    elif case == "closehalf":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" +
                     data[:size // 2])
    elif case in ("lengthhalf", "lengthdone", "stall"):
        sent = size if case == "lengthdone" else size // 2
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % size +
                     (b"" if head_only else data[:sent]))
        if case == "stall":
            # Nothing more until the proxy gives up.
            while conn.recv(65536):
                pass
            conn.close()
            return False
    elif case in ("chunksize", "midchunk", "lastcrlf"):
        out = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
        if case == "chunksize":
            out += b"%x\r\n%s\r\n%x" % (size // 2, data[:size // 2], size - size // 2)
        elif case == "midchunk":
            out += b"%x\r\n%s" % (size, data[:size // 2])
        else:
            out += b"%x\r\n%s\r\n0\r\n" % (size, data)
        conn.sendall(out)
    elif case in ("gzip", "gzipclose"):
        packed = gzip.compress(data)
        framing = b"Content-Length: %d\r\n" % len(packed) if case == "gzip" else b"Connection: close\r\n"
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n" + framing +
                     b"\r\n" + packed[:len(packed) // 2])
    elif case == "range":
        conn.sendall(b"HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain\r\n"
                     b"Content-Range: bytes 0-%d/%d\r\nContent-Length: %d\r\n\r\n" % (size - 1, 2 * size, size) +
                     data[:size // 2])
    else:
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return True
    reset(conn)
    return False


def serve(conn):
    pending = b""
    try:
        while True:
            head, pending = read_request(conn, pending)
            if head is None:
                break
            method, target = head.split(" ")[:2]
            path = target.split("/", 3)[3] if target.startswith("http") else target[1:]
            case, _, size = path.partition("/")
            print("request %s %s on %d" % (method, path, conn.fileno()), flush=True)
            if not answer(conn, method, case, int(size or "0")):
                return
    except OSError:
        pass
    conn.close()


def main():
    address = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, int(sys.argv[1])))
    server.listen(64)
    print("listening", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
