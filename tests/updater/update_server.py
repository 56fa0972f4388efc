#!/usr/bin/env python3
"""Static file server for the updater tests, on 127.0.0.1 only.

Usage: update_server.py ROOT
Serves the files below ROOT (the query part of a path is ignored), prints
"PORT <n>" once listening and writes each request line to ROOT/../requests.log.
"""
import http.server
import os
import socketserver
import sys
from functools import partial

ROOT = sys.argv[1]
LOG = os.path.join(os.path.dirname(os.path.abspath(ROOT)), "requests.log")


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        with open(LOG, "a") as f:
            f.write("%s %s\n" % (self.requestline, self.headers.get("User-Agent", "")))


socketserver.TCPServer.allow_reuse_address = True
with socketserver.TCPServer(("127.0.0.1", 0), partial(Handler, directory=ROOT)) as server:
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()
