#!/usr/bin/env python3
"""Seeds of the proxy_response and proxy_tunnel targets.

proxy_response: origin answers as Python's
http.server sends them, captured byte for byte on 127.0.0.1: lengths,
chunked bodies with extensions and trailers, bodies up to the close,
100 Continue, bodiless statuses, redirects, gzip, downloads with a file
name, and answers whose framing lies (a short length, two lengths).

Byte 0 of each seed is the target's flags: bit 0 HEAD, bit 1 an HTTP/1.0
client.

proxy_tunnel: a TLS ClientHello of Python's ssl module (with the bytes of an
HTTP request behind a CONNECT) one way and server greetings the other; bytes
0-1 (little-endian) give the length of the client's part.

usage: make_origin_seeds.py [corpus folder]   (default: fuzz/corpus beside)
"""
import gzip
import ssl
import struct
import http.server
import os
import socket
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TEXT = b"".join(b"line %d of the origin's answer\n" % i for i in range(60))


class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self, status, data, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def chunked(self, pieces, extension=b"", trailer=b""):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for piece in pieces:
            self.wfile.write(b"%X%s\r\n%s\r\n" % (len(piece), extension, piece))
        self.wfile.write(b"0\r\n" + trailer + b"\r\n")

    def do_GET(self):
        case = self.path.strip("/")
        if case == "length":
            self.body(200, TEXT, [("Content-Type", "text/plain; charset=utf-8")])
        elif case == "chunked":
            self.chunked([TEXT[:100], TEXT[100:1000], TEXT[1000:]])
        elif case == "chunk_extension_trailer":
            self.chunked([TEXT[:300], TEXT[300:]], b";name=value", b"X-Checksum: 1234\r\n")
        elif case == "close":
            self.protocol_version = "HTTP/1.0"
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            self.wfile.write(TEXT)
            self.close_connection = True
        elif case == "continue":
            self.send_response_only(100)
            self.end_headers()
            self.body(200, b"after continue\n", [("Content-Type", "text/plain")])
        elif case == "not_modified":
            self.send_response(304)
            self.send_header("ETag", '"abc"')
            self.end_headers()
        elif case == "no_content":
            self.send_response(204)
            self.end_headers()
        elif case == "redirect":
            self.body(302, b"<a href=/elsewhere>moved</a>", [("Location", "http://origin.test/elsewhere"),
                                                             ("Content-Type", "text/html")])
        elif case == "gzip":
            self.body(200, gzip.compress(TEXT, mtime=0), [("Content-Type", "text/plain"), ("Content-Encoding", "gzip")])
        elif case == "download":
            data = b"MZ\x90\x00" + bytes(range(256)) * 40
            self.body(200, data, [("Content-Type", "application/x-msdownload"),
                                  ("Content-Disposition", 'attachment; filename="setup.exe"')])
        elif case == "large":
            self.body(200, bytes((i * 7) & 0xFF for i in range(60000)), [("Content-Type", "image/png")])
        elif case == "server_error":
            self.body(500, b"<h1>Internal error</h1>", [("Content-Type", "text/html")])
        elif case == "short_length":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(TEXT[:100])
            self.close_connection = True
        elif case == "two_lengths":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.send_header("Content-Length", "20")
            self.end_headers()
            self.wfile.write(TEXT[:20])
            self.close_connection = True
        elif case == "folded_headers":
            self.send_response(200)
            self.send_header("X-Long", "first part\r\n\tsecond part")
            self.send_header("Content-Length", "5")
            self.end_headers()
            self.wfile.write(b"hello")
        else:
            self.body(404, b"no such case")

    do_HEAD = do_GET


def capture(port, method, path, version):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"%s /%s %s\r\nHost: origin.test\r\nConnection: close\r\n\r\n" % (method, path, version))
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                return data
            data += piece


def client_hello():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="origin.test")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def tunnel_seeds(corpus):
    folder = os.path.join(corpus, "proxy_tunnel")
    os.makedirs(folder, exist_ok=True)
    hello = client_hello()
    greetings = {
        "tls_hello_smtp_banner": (hello, b"220 mail.origin.test ESMTP ready\r\n"),
        "ssh_banners": (b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", b"SSH-2.0-OpenSSH_9.2p1\r\n" + bytes(range(256))),
        "request_behind_connect": (b"GET / HTTP/1.1\r\nHost: origin.test\r\n\r\n", TEXT[:500]),
        "client_only": (hello, b""),
        "server_only": (b"", TEXT),
    }
    for name, (client, server) in greetings.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(struct.pack("<H", len(client)) + client + server)


def main(argv):
    corpus = argv[1] if len(argv) > 1 else os.path.join(ROOT, "fuzz", "corpus")
    folder = os.path.join(corpus, "proxy_response")
    os.makedirs(folder, exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    cases = [("length", 0), ("length", 2), ("chunked", 0), ("chunked", 2), ("chunk_extension_trailer", 0),
             ("close", 0), ("close", 2), ("continue", 0), ("not_modified", 0), ("no_content", 0),
             ("redirect", 0), ("gzip", 0), ("download", 0), ("large", 0), ("server_error", 0),
             ("short_length", 0), ("two_lengths", 0), ("folded_headers", 0), ("length", 1)]
    for path, flags in cases:
        method = b"HEAD" if flags & 1 else b"GET"
        data = capture(port, method, path.encode(), b"HTTP/1.1")
        # The Date header moves on: the seeds keep a fixed one.
        lines = data.split(b"\r\n")
        lines = [b"Date: Mon, 14 Dec 2026 12:00:00 GMT" if l.startswith(b"Date: ") else l for l in lines]
        data = b"\r\n".join(lines)
        name = path + ("_head" if flags & 1 else "") + ("_http10_client" if flags & 2 else "")
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bytes([flags]) + data)
    server.shutdown()
    tunnel_seeds(corpus)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
