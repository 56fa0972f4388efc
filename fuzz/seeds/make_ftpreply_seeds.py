#!/usr/bin/python3
"""Makes the seeds of the FTP reply fuzz target from a real server: the raw
bytes that pyftpdlib (Debian's python3-pyftpdlib) sends on the control
connection for a login, PWD, PASV, FEAT, HELP, STAT and a refused command,
one file per exchange, plus hand-made multi-line replies with digit-led
inner lines.

Usage: make_ftpreply_seeds.py OUTDIR
"""
import os
import socket
import sys
import tempfile
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

out = sys.argv[1]
root = tempfile.mkdtemp()
auth = DummyAuthorizer()
auth.add_user("user", "pw", root, perm="elradfmw")


class Handler(FTPHandler):
    authorizer = auth
    banner = "seed server ready\n123 inner line with digits\n221 another code inside"


server = FTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
port = server.socket.getsockname()[1]


def exchange(commands):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(2)
    got = b""
    for cmd in [None] + commands:
        if cmd is not None:
            s.sendall(cmd.encode() + b"\r\n")
        time.sleep(0.2)
        try:
            got += s.recv(65536)
        except socket.timeout:
            pass
    s.close()
    return got


sessions = {
    "login": ["USER user", "PASS pw", "PWD", "QUIT"],
    "features": ["USER user", "PASS pw", "FEAT", "HELP", "STAT"],
    "passive": ["USER user", "PASS pw", "TYPE I", "PASV", "EPSV"],
    "refused": ["USER user", "PASS wrong", "XYZ", "CWD /none"],
}
for name, commands in sessions.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(exchange(commands))

hand = {
    "multiline_digits": b"220-first\r\n123 inner\r\n220-again\r\n\r\n   blanks\r\n220 last\r\n",
    "bare_codes": b"230\r\n211-a\r\n211\r\n",
    "broken": b"22\r\n220x\r\nabc def\r\n",
}
for name, data in hand.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
