#!/usr/bin/env python3
"""An origin that reports every connection it accepts, for tests that must
show whether anything reached it.

Usage: tally_origin.py ADDRESS PORT

Prints "listening" once the socket is bound, then "connection from HOST" for
each connection accepted and "request LINE" for each request line read.
Every GET is answered 200 with the body "origin\\n"; a POST has its
Content-Length of body read and is answered the same way.
"""

import http.server
import socketserver
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def parse_request(self):
        ok = super().parse_request()
        print("request %s" % self.requestline, flush=True)
        return ok

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.do_GET()

    def do_GET(self):
        body = b"origin\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def process_request(self, request, client_address):
        print("connection from %s" % client_address[0], flush=True)
        super().process_request(request, client_address)


if __name__ == "__main__":
    server = Server((sys.argv[1], int(sys.argv[2])), Handler)
    print("listening", flush=True)
    server.serve_forever()
