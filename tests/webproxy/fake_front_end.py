#!/usr/bin/env python3
"""A fake firewall front end that speaks the gateway's in-band "$ISAINFO"
protocol on 127.0.0.1. Usage: fake_front_end.py SCENARIO GATEWAY_PORT.
Prints "PASS <scenario>" and exits 0 when every exchange went as the
protocol says; raises (exit 1) with the first difference otherwise."""

import re
import socket
import sys

HOST = "127.0.0.1"
TIMEOUT = 20


class Peer:
    """One connection with a read buffer and byte counts."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(TIMEOUT)
        self.buf = b""
        self.received = 0
        self.sent = 0

    def send(self, data):
        self.sock.sendall(data)
        self.sent += len(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed; pending %r" % self.buf)
        self.buf += chunk
        self.received += len(chunk)

    def read_until(self, marker):
        while marker not in self.buf:
            self._fill()
        at = self.buf.index(marker) + len(marker)
        data, self.buf = self.buf[:at], self.buf[at:]
        return data

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_line(self):
        return self.read_until(b"\r\n")

    def read_response(self):
        head = self.read_until(b"\r\n\r\n")
        m = re.search(rb"Content-Length: (\d+)", head, re.I)
        body = self.read_exact(int(m.group(1))) if m else b""
        return head, body

    def read_to_end(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return self.buf
            if not chunk:
                return self.buf
            self.buf += chunk

    def bytes_consumed(self):
        return self.received - len(self.buf)


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def connect(port, source_port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((HOST, source_port))
    s.connect((HOST, port))
    return Peer(s)


def request(path):
    return ("GET http://example.test%s HTTP/1.1\r\nHost: example.test\r\n\r\n" % path).encode()


def forwarded(primary, upstream, path, body, scan=False):
    """A request that the gateway forwards over the upstream connection."""
    primary.send(request(path))
    sent = upstream.read_until(b"\r\n\r\n")
    expect(sent.startswith(b"GET " + path.encode() + b" HTTP/1.1\r\n"), "forwarded request %r" % sent)
    line = primary.read_line()
    expect(line == b"$ISAINFO end_of_request ssent=%d\r\n" % upstream.bytes_consumed(),
           "end_of_request %r after %d bytes" % (line, upstream.bytes_consumed()))
    upstream.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    if scan:
        line = upstream.read_line()
        expect(line == b"$ISAINFO scan_request\r\n", "scan_request %r" % line)
    head, got = primary.read_response()
    expect(head.startswith(b"HTTP/1.1 200 OK\r\n") and got == body, "response %r %r" % (head, got))
    end_of_response(primary, upstream, b"")


def end_of_response(primary, upstream, deny):
    line = upstream.read_line()
    expected = b"$ISAINFO end_of_response csent=%d%s\r\n" % (primary.bytes_consumed(), deny)
    expect(line == expected, "end_of_response %r, expected %r" % (line, expected))


def exchanges(primary, upstream):
    """Plain, refused, scanned and skipped requests over one pair."""
    forwarded(primary, upstream, "/plain", b"hello")
    primary.send(request("/deny"))
    head, body = primary.read_response()
    expect(head.startswith(b"HTTP/1.1 403 Forbidden\r\n"), "refusal %r" % head)
    end_of_response(primary, upstream, b"deny categories:games")
    forwarded(primary, upstream, "/scan", b"scan me", scan=True)
    # The front end delivers this response itself.
    primary.send(request("/skip"))
    upstream.read_until(b"\r\n\r\n")
    primary.read_line()
    upstream.send(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nskip")
    line = upstream.read_line()
    expect(line == b"$ISAINFO tunnel_request csent=%d\r\n" % primary.bytes_consumed(), "tunnel_request %r" % line)
    # The gateway is left to drop what it has not read yet of the response.
    primary.send(b"$ISAINFO skip_request ssent=%d\r\n" % upstream.sent)
    # No end-of-response for a skipped request: the connection stays quiet
    # until the front end closes it.
    primary.sock.shutdown(socket.SHUT_WR)
    rest = upstream.read_to_end()
    expect(rest == b"", "after the skip %r" % rest)


def first_line(server, port, second):
    return ("$ISAINFO client=127.0.0.1:5555 server=%s proxy=127.0.0.1:%d:%d policy='Sales%%20Team'\r\n"
            % (server, port, second)).encode()


def scenario_pairing(gw):
    # The secondary announces itself first, from the port the primary names.
    secondary = connect(gw)
    secondary.send(b"$ISAINFO secondary\r\n")
    own_port = secondary.sock.getsockname()[1]
    primary = connect(gw)
    primary.send(first_line("192.0.2.10:80", own_port, gw))
    exchanges(primary, secondary)


def scenario_pairing_primary_first(gw):
    # The primary waits for a secondary connection from a port it names.
    reserve = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    reserve.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    reserve.bind((HOST, 0))
    own_port = reserve.getsockname()[1]
    reserve.close()
    primary = connect(gw)
    primary.send(first_line("192.0.2.10:80", own_port, gw))
    secondary = connect(gw, own_port)
    secondary.send(b"$ISAINFO secondary\r\n")
    forwarded(primary, secondary, "/plain", b"hello")


def scenario_connect(gw):
    # Without a second port the gateway connects back to the front end.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((HOST, 0))
    listener.listen(1)
    listener.settimeout(TIMEOUT)
    primary = connect(gw)
    primary.send(first_line("127.0.0.1:9", listener.getsockname()[1], 0))
    primary.send(request("/plain"))
    accepted, _ = listener.accept()
    upstream = Peer(accepted)
    sent = upstream.read_until(b"\r\n\r\n")
    expect(sent.startswith(b"GET /plain HTTP/1.1\r\n"), "forwarded request %r" % sent)
    primary.read_line()
    upstream.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    head, body = primary.read_response()
    expect(body == b"ok", "response %r" % body)
    end_of_response(primary, upstream, b"")


def scenario_snat(gw):
    # Port 0: served like an explicit proxy connection, no in-band lines.
    primary = connect(gw)
    primary.send(first_line("192.0.2.10:80", 0, 0))
    primary.send(request("/mode"))
    head, body = primary.read_response()
    expect(body == b"isa-tproxy_snat Sales Team pooled\r\n", "mode page %r" % body)


def scenario_bad_skip(gw):
    secondary = connect(gw)
    secondary.send(b"$ISAINFO secondary\r\n")
    primary = connect(gw)
    primary.send(first_line("192.0.2.10:80", secondary.sock.getsockname()[1], gw))
    primary.send(request("/skip"))
    upstream = secondary
    upstream.read_until(b"\r\n\r\n")
    primary.read_line()
    upstream.send(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nskip")
    upstream.read_line()
    # Fewer bytes than the gateway already has: the connection ends.
    primary.send(b"$ISAINFO skip_request ssent=3\r\n")
    primary.read_to_end()


def scenario_unlisted(gw):
    for line in (first_line("192.0.2.10:80", 0, 0), b"$ISAINFO secondary\r\n"):
        peer = connect(gw)
        peer.send(line)
        answer = peer.read_to_end()
        expect(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), "answer %r" % answer)


def scenario_nul_line(gw):
    # A NUL byte before server=: the whole line is refused, never read as a
    # shorter one.
    peer = connect(gw)
    peer.send(b"$ISAINFO client=127.0.0.1:5555\0 server=192.0.2.10:80 proxy=127.0.0.1:1:0\r\n")
    answer = peer.read_to_end()
    expect(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), "answer %r" % answer)


def scenario_unreachable_return(gw):
    # The return path names a port where nothing listens.
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.bind((HOST, 0))
    port = closed.getsockname()[1]
    closed.close()
    peer = connect(gw)
    peer.send(first_line("127.0.0.1:9", port, 0))
    peer.send(request("/plain"))
    answer = peer.read_to_end()
    expect(answer.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), "answer %r" % answer)


def scenario_program(gw):
    """Against the shipped program's real stages: a scannable document is
    scanned (the gateway asks the front end for it), a long body of an
    unknown type is left to the front end (skip)."""
    secondary = connect(gw)
    secondary.send(b"$ISAINFO secondary\r\n")
    primary = connect(gw)
    primary.send(first_line("127.0.0.1:80", secondary.sock.getsockname()[1], gw))

    primary.send(request("/doc.pdf"))
    secondary.read_until(b"\r\n\r\n")
    line = primary.read_line()
    expect(line == b"$ISAINFO end_of_request ssent=%d\r\n" % secondary.bytes_consumed(), "end_of_request %r" % line)
    document = b"%PDF-1.4\n" + b"a" * 2000
    secondary.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: %d\r\n\r\n%s"
                   % (len(document), document))
    line = secondary.read_line()
    expect(line == b"$ISAINFO scan_request\r\n", "scan_request %r" % line)
    head, body = primary.read_response()
    expect(head.startswith(b"HTTP/1.1 200 OK\r\n") and body == document, "response %r" % head)
    end_of_response(primary, secondary, b"")

    primary.send(request("/big.bin"))
    secondary.read_until(b"\r\n\r\n")
    primary.read_line()
    secondary.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\n")
    secondary.send(b"x" * 100000)
    line = secondary.read_line()
    expect(line == b"$ISAINFO tunnel_request csent=%d\r\n" % primary.bytes_consumed(), "tunnel_request %r" % line)
    primary.send(b"$ISAINFO skip_request ssent=%d\r\n" % secondary.sent)
    primary.sock.shutdown(socket.SHUT_WR)
    rest = secondary.read_to_end()
    expect(rest == b"", "after the skip %r" % rest)


def main():
    scenario, port = sys.argv[1], int(sys.argv[2])
    globals()["scenario_" + scenario](port)
    print("PASS " + scenario)


if __name__ == "__main__":
    main()
