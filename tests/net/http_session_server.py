#!/usr/bin/env python3
"""HTTP(S) test server for the download-session tests, on 127.0.0.1 only.

Usage: http_session_server.py OUTDIR [CERT KEY]
Prints "PORT <n>" once listening. Paths:
  /plain          "hello world" with a length
  /chunked-gzip   gzip body in chunks, one with an extension
  /deflate        deflate-coded body (must be stored as received)
  /nolength       body without length, connection kept open
  /close          body without length, "Connection: close", then close
  /missing        404 Not Found
  POST (any path) saves the raw body (body, body-<n>) and headers into
                  OUTDIR and answers
                  with the parsed form (name=value or name:filename:size)
"""
import gzip
import http.server
import os
import socketserver
import ssl
import sys
import zlib
from email.parser import BytesParser
from email.policy import HTTP

OUT = sys.argv[1]
BODY = b"The quick brown fox jumps over the lazy dog. " * 200


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def do_GET(self):
        if self.path == "/plain":
            self.send_raw(b"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world")
        elif self.path == "/chunked-gzip":
            packed = gzip.compress(BODY)
            parts = [packed[:100], packed[100:]]
            out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n"
            out += b"%x;name=value\r\n" % len(parts[0]) + parts[0] + b"\r\n"
            out += b"%X\r\n" % len(parts[1]) + parts[1] + b"\r\n0\r\n\r\n"
            self.send_raw(out)
        elif self.path == "/deflate":
            packed = zlib.compress(b"deflated text")
            self.send_raw(b"HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: %d\r\n\r\n" % len(packed)
                          + packed)
        elif self.path == "/nolength":
            self.send_raw(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + BODY)
        elif self.path == "/close":
            self.send_raw(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + BODY)
            self.close_connection = True
        else:
            self.send_raw(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")

    def do_POST(self):
        length = int(self.headers["Content-Length"])
        body = self.rfile.read(length)
        # Each post also goes to body-<n> (1, 2, ...), written under a
        # temporary name so that a reader never sees half of it.
        posts = len([n for n in os.listdir(OUT) if n.startswith("body-")]) + 1
        with open(os.path.join(OUT, "body"), "wb") as f:
            f.write(body)
        with open(os.path.join(OUT, "tmp"), "wb") as f:
            f.write(body)
        os.rename(os.path.join(OUT, "tmp"), os.path.join(OUT, "body-%d" % posts))
        with open(os.path.join(OUT, "headers"), "w") as f:
            f.write(str(self.headers))
        message = BytesParser(policy=HTTP).parsebytes(
            b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n" + body)
        lines = []
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            data = part.get_payload(decode=True)
            filename = part.get_filename()
            if filename is None:
                lines.append("%s=%s" % (name, data.decode()))
            else:
                lines.append("%s:%s:%d" % (name, filename, len(data)))
        answer = ("\n".join(lines) + "\n").encode()
        self.send_raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(answer) + answer)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
