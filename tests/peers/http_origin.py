#!/usr/bin/env python3
"""An origin server for the HTTP proxy's end-to-end tests, on 127.0.0.1.

Usage: http_origin.py PORT DIRECTORY [ADDRESS]

  GET /files/NAME     the file DIRECTORY/NAME with Content-Length
  GET /text/NAME      the same, declared "text/plain; charset=utf-8"
  GET /chunked/NAME   the same file, chunked in pieces of 7000 bytes
  GET /close/NAME     the same file, delimited by closing the connection
  GET /cookies/N      N Set-Cookie header lines and the body "cookies"
  POST /echo          answers the request's header lines and the body bytes
                      exactly as they arrived (a chunked body raw, with its
                      framing), separated by an empty line
  GET /resetclose/NAME  the first half of the file, delimited by the close
                      (Connection: close), then a reset (SO_LINGER 0)
  GET /resetnow/NAME  header and the whole file in one write, delimited by
                      the close, then at once a reset: data and reset
                      arrive together
  GET /chunkcut/NAME  the first half of the file as chunks, then an orderly
                      close without the last chunk
  GET /chunkreset/NAME  the same, then a reset instead of the close
  GET /cutat/NAME?N   the file's Content-Length, then its first N bytes and
                      an orderly close
  GET /stall/NAME?N   the file's Content-Length, then its first N bytes, and
                      nothing more until the client goes (at most 120 s)
  GET /hopheaders     an answer with hop-by-hop headers (Connection naming
                      X-Resp, X-Resp, Upgrade, Trailer, Keep-Alive) beside
                      X-Kept, and the body "hop"
  GET|POST /reset     closes the connection without an answer
  GET /coded/CODINGS/NAME  the file DIRECTORY/NAME (coded already) with
                      "Content-Encoding: CODINGS", where "+" in CODINGS
                      stands for ", "
  GET /acceptenc      the request's Accept-Encoding value as the body
                      ("-" without one)
  GET /rawhead/NAME?LINES  the file DIRECTORY/NAME after the header lines
                      LINES (percent-encoded, CRLF between them) as they
                      are; chunked when LINES name "chunked", else with a
                      Content-Length
  GET /rawpart/NAME?LINES  the same answered "206 Partial Content"

Listens on ADDRESS (default 127.0.0.1). Prints "listening" once the socket
is bound.
"""

import http.server
import os
import socket
import socketserver
import struct
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _file(self, prefix):
        name = os.path.basename(self.path[len(prefix):])
        with open(os.path.join(ROOT, name), "rb") as f:
            return f.read()

    def do_GET(self):
        if self.path.startswith("/coded/"):
            codings, name = self.path[len("/coded/"):].split("/", 1)
            with open(os.path.join(ROOT, os.path.basename(name)), "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Encoding", codings.replace("+", ", "))
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if self.path.startswith("/rawhead/") or self.path.startswith("/rawpart/"):
            name, _, lines = self.path[len("/rawhead/"):].partition("?")
            with open(os.path.join(ROOT, os.path.basename(name)), "rb") as f:
                data = f.read()
            lines = urllib.parse.unquote(lines)
            status = "206 Partial Content" if self.path.startswith("/rawpart/") else "200 OK"
            head = "HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\n" + lines + "\r\n"
            if "chunked" in lines.lower():
                body = b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + 1000]), data[i:i + 1000])
                                for i in range(0, len(data), 1000)) + b"0\r\n\r\n"
            else:
                head += "Content-Length: %d\r\n" % len(data)
                body = data
            self.wfile.write(head.encode("latin-1") + b"\r\n" + body)
            self.close_connection = True
            return
        if self.path == "/acceptenc":
            data = (self.headers.get("Accept-Encoding") or "-").encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if self.path.startswith("/files/") or self.path.startswith("/text/"):
            # /text/ serves any file as plain text, as a misleading server would.
            text = self.path.startswith("/text/")
            data = self._file("/text/" if text else "/files/")
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8" if text else "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        elif self.path.startswith("/chunked/"):
            data = self._file("/chunked/")
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(data), 7000):
                piece = data[at:at + 7000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif self.path.startswith("/close/"):
            data = self._file("/close/")
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
        elif self.path.startswith("/cookies/"):
            # A header of N Set-Cookie lines and the body "cookies".
            self.send_response(200)
            for i in range(int(self.path[len("/cookies/"):])):
                self.send_header("Set-Cookie", "c%d=%s" % (i, "v" * 20))
            self.send_header("Content-Length", "7")
            self.end_headers()
            self.wfile.write(b"cookies")
        elif self.path.startswith("/resetclose/"):
            data = self._file("/resetclose/")
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            # Time for the half to arrive before the reset discards what
            # is not yet sent.
            time.sleep(0.3)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            os.close(self.connection.detach())
            self.close_connection = True
        elif self.path.startswith("/resetnow/"):
            data = self._file("/resetnow/")
            head = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
            self.connection.sendall(head + data)
            self._reset()
        elif self.path.startswith("/chunkcut/") or self.path.startswith("/chunkreset/"):
            data = self._file(self.path[:self.path.index("/", 1) + 1])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            half = data[:len(data) // 2]
            for at in range(0, len(half), 7000):
                piece = half[at:at + 7000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
            if self.path.startswith("/chunkreset/"):
                time.sleep(0.3)
                self._reset()
            else:
                self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif self.path.startswith("/cutat/") or self.path.startswith("/stall/"):
            prefix, _, count = self.path.partition("?")
            with open(os.path.join(ROOT, os.path.basename(prefix)), "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:int(count)])
            self.wfile.flush()
            if self.path.startswith("/stall/"):
                self.connection.settimeout(120)
                try:
                    self.connection.recv(1)
                except OSError:
                    pass
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif self.path.startswith("/pause/"):
            # The first count bytes, a pause, then the rest: whatever is
            # decided on the first bytes is decided before the rest arrives.
            prefix, _, count = self.path.partition("?")
            with open(os.path.join(ROOT, os.path.basename(prefix)), "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:int(count)])
            self.wfile.flush()
            time.sleep(1)
            self.wfile.write(data[int(count):])
        elif self.path == "/hopheaders":
            self.send_response(200)
            self.send_header("Connection", "X-Resp")
            self.send_header("X-Resp", "secret")
            self.send_header("Upgrade", "h2c")
            self.send_header("Trailer", "X-T")
            self.send_header("Keep-Alive", "timeout=5")
            self.send_header("X-Kept", "1")
            self.send_header("Content-Length", "3")
            self.end_headers()
            self.wfile.write(b"hop")
        elif self.path == "/reset":
            self.close_connection = True
        else:
            self.send_error(404)

    def _reset(self):
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        os.close(self.connection.detach())
        self.close_connection = True

    def _raw_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            raw = b""
            while True:
                line = self.rfile.readline()
                raw += line
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    break
                raw += self.rfile.read(size + 2)
            while True:
                line = self.rfile.readline()
                raw += line
                if line in (b"\r\n", b"\n", b""):
                    return raw
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length)

    def do_POST(self):
        if self.path == "/reset":
            self.close_connection = True
            return
        head = "".join("%s: %s\r\n" % (k, v) for k, v in self.headers.items())
        body = head.encode("latin-1") + b"\r\n" + self._raw_body()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # A proxy's burst of connections: the default backlog of 5 drops SYNs.
    request_queue_size = 128


if __name__ == "__main__":
    ROOT = sys.argv[2]
    address = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
    server = Server((address, int(sys.argv[1])), Handler)
    print("listening", flush=True)
    server.serve_forever()
