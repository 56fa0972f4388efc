#!/usr/bin/env python3
"""A scripted line-protocol server on 127.0.0.1 for the mail proxy tests.

usage: line_peer.py SCRIPT LOG [ADDRESS PORT]
Listens on ADDRESS:PORT (default 127.0.0.1 and a free port), prints "PORT n", then serves one connection after the other, each by the
script's steps; every line received is appended to LOG (one per line).
Stops when its standard input closes. Steps, one per line:
  send TEXT        TEXT and CR LF ("\\t" stands for a tab)
  sendfile PATH    the file's bytes as they are
  sleep SECONDS
  expect           reads one line
  until TEXT       reads lines up to and including the line TEXT
  close            ends the connection
"""
import os
import socket
import sys
import threading
import time


def serve(conn, steps, log):
    try:
        run(conn, steps, log)
    except OSError:  # the proxy went away (its probe connection, a test's end)
        pass


def run(conn, steps, log):
    reader = conn.makefile("rb")

    def got(line):
        with open(log, "ab") as f:
            f.write(line + b"\n")

    for step in steps:
        word, _, arg = step.partition(" ")
        if word == "send":
            conn.sendall(arg.replace("\\t", "\t").encode() + b"\r\n")
        elif word == "sendfile":
            with open(arg, "rb") as f:
                conn.sendall(f.read())
        elif word == "sleep":
            time.sleep(float(arg))
        elif word == "expect":
            line = reader.readline()
            if not line:
                return
            got(line.rstrip(b"\r\n"))
        elif word == "until":
            while True:
                line = reader.readline()
                if not line:
                    return
                got(line.rstrip(b"\r\n"))
                if line.rstrip(b"\r\n") == arg.encode():
                    break
        elif word == "close":
            break
    conn.close()


def main():
    with open(sys.argv[1]) as f:
        steps = [s.rstrip("\n") for s in f if s.strip()]
    log = sys.argv[2]
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    address = (sys.argv[3], int(sys.argv[4])) if len(sys.argv) > 4 else ("127.0.0.1", 0)
    server.bind(address)
    server.listen(8)
    print("PORT %d" % server.getsockname()[1], flush=True)

    def watch():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, steps, log), daemon=True).start()


if __name__ == "__main__":
    main()
