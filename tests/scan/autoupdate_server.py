#!/usr/bin/env python3
"""Update-server stand-in for the database auto-update tests, 127.0.0.1 only.

Usage: autoupdate_server.py ROOT LOG [CERT KEY]
With CERT and KEY it speaks HTTPS.
Prints "PORT <n>" once listening; writes each request line and its headers
to LOG. Files are served from ROOT (http.server's handler, which ignores
Range and answers 200 with the whole file). Requests in proxy form
("GET http://host/path") are served by their path. Paths:
  /nolength/<file>  the file without Content-Length, then close
  /cut/<file>       Content-Length of the whole file, half of it, then close
  /ranged/<file>    honours "Range: bytes=N-" with 206
"""
import http.server
import os
import ssl
import sys
import urllib.parse

ROOT, LOG = sys.argv[1], sys.argv[2]


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=ROOT, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(LOG, "a") as log:
            log.write(self.requestline + "\n" + str(self.headers))
        if self.path.lower().startswith("http://"):
            self.path = "/" + self.path.split("/", 3)[3]
        for prefix in ("/nolength/", "/cut/", "/ranged/"):
            if self.path.startswith(prefix):
                name = os.path.join(ROOT, urllib.parse.unquote(self.path[len(prefix):]))
                if not os.path.isfile(name):
                    self.send_error(404)
                    return
                data = open(name, "rb").read()
                return getattr(self, "send_" + prefix.strip("/"))(data)
        return super().do_GET()

    def send_nolength(self, data):
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def send_cut(self, data):
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[: len(data) // 2])
        self.close_connection = True

    def send_ranged(self, data):
        start = 0
        rng = self.headers.get("Range", "")
        if rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
            self.send_response(206)
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(data) - start))
        self.end_headers()
        self.wfile.write(data[start:])


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
