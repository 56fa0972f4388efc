#!/usr/bin/env python3
"""Origin server for the download pipeline tests: serves the files of a
directory on 127.0.0.1 (port chosen by the system, printed as "PORT n").

  /f/NAME         the file, with Content-Length; "Range: bytes=A-" gives 206
  /chunked/NAME   the file in chunked transfer coding
  /always206/NAME the file as a 206 answer whatever the request asked
  /badchunk/NAME half the file as a chunk, then a broken chunk-size line
  /cut/NAME?N     the file's Content-Length, its first N bytes, then an
                  orderly close
  /count/NAME     how many times /f/NAME was asked for, and the last Range
                  header seen for it ("-" when none)
"""
import http.server
import os
import socket
import sys
import threading

ROOT = sys.argv[1]
counts = {}
ranges = {}
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def read_file(self, name):
        path = os.path.join(ROOT, os.path.basename(name))
        with open(path, "rb") as f:
            return f.read()

    def do_GET(self):
        parts = self.path.split("/", 2)
        if len(parts) < 3:
            self.send_body(404, b"")
            return
        kind, name = parts[1], parts[2]
        name, _, query = name.partition("?")
        try:
            if kind == "count":
                with lock:
                    text = "%d %s" % (counts.get(name, 0), ranges.get(name, "-"))
                self.send_body(200, text.encode())
                return
            body = self.read_file(name)
        except OSError:
            self.send_body(404, b"")
            return
        if kind == "f":
            wanted = self.headers.get("Range")
            with lock:
                counts[name] = counts.get(name, 0) + 1
                ranges[name] = wanted or "-"
            if wanted and wanted.startswith("bytes=") and wanted.endswith("-"):
                start = int(wanted[6:-1])
                self.send_body(206, body[start:],
                               [("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))])
            else:
                self.send_body(200, body)
        elif kind == "cut":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:int(query)])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif kind == "always206":
            self.send_body(206, body, [("Content-Range", "bytes 0-%d/%d" % (len(body) - 1, len(body)))])
        elif kind == "chunked":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            step = 50000
            for at in range(0, len(body), step):
                piece = body[at:at + step]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        elif kind == "badchunk":
            # A proper first chunk, then a size line that is no number.
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = body[:len(body) // 2]
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\nzz\r\n")
            self.wfile.flush()
            self.close_connection = True
        else:
            self.send_body(404, b"")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
