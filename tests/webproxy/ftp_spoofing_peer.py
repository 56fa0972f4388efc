#!/usr/bin/python3
"""Peers of the test of the FTP proxy that sits in the path of its clients
and makes their data connections seem to come from the other side.

server ROOT ADDRESS
    A pyftpdlib server on ADDRESS port 21 over ROOT (anonymous, with write
    access). Its control connection comes from the gateway while the data
    connections come from the client's address, so connections from foreign
    addresses are taken. Prints "listening", then "command <CMD> <arg>" for
    every command and "stored <name> <bytes>" or "incomplete <name>" for
    every upload; serves until its standard input closes.

client SERVER CASE NAME
    Logs in to SERVER port 21 (the gateway takes the connection on its way)
    and runs one case; prints every reply line after the transfer command
    as "reply <line>", for downloads "data <bytes> <sha256>" and, for an
    active data connection, "peer <address>" of its other side. Cases:
      retr-pasv NAME / retr-port NAME   download NAME over a passive / an
                                        active data connection
      retr-port-closed NAME             PORT names a listener that is closed
                                        before RETR (no data connection can
                                        be opened towards the client)
      stor-pasv NAME                    upload 100000 bytes (printed as
                                        "sent <bytes> <sha256>") as NAME
      stor-pasv-silent NAME             STOR after PASV, the client never
                                        connects (no data connection)
    Cases joined by "+" run one after the other in the same session.
"""

import hashlib
import logging
import socket
import sys
import threading
import warnings


def serve(root, address):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    class TellingHandler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            print("command %s %s" % (cmd, arg or ""), flush=True)
            FTPHandler.pre_process_command(self, line, cmd, arg)

        def on_file_received(self, file):
            import os
            print("stored %s %d" % (os.path.basename(file), os.path.getsize(file)), flush=True)

        def on_incomplete_file_received(self, file):
            import os
            print("incomplete %s" % os.path.basename(file), flush=True)

    logging.basicConfig(level=logging.ERROR)
    warnings.filterwarnings("ignore", category=RuntimeWarning)
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root, perm="elradfmw")
    handler = TellingHandler
    handler.authorizer = authorizer
    handler.permit_foreign_addresses = True
    handler.passive_ports = None
    server = FTPServer((address, 21), handler)
    print("listening", flush=True)

    def stop_on_eof():
        sys.stdin.read()
        server.close_all()

    threading.Thread(target=stop_on_eof, daemon=True).start()
    try:
        server.serve_forever(timeout=0.2, blocking=True, handle_exit=False)
    except Exception:
        pass


class Control:
    def __init__(self, server):
        self.sock = socket.create_connection((server, 21), timeout=300)
        self.file = self.sock.makefile("rb")

    def reply(self):
        """One whole reply: its lines (a multi-line one ends at "NNN ")."""
        lines = []
        while True:
            line = self.file.readline()
            if not line:
                lines.append("<closed>")
                return lines
            text = line.decode("latin-1").rstrip("\r\n")
            lines.append(text)
            if len(text) >= 4 and text[:3].isdigit() and text[3] == " ":
                if len(lines) == 1 or text[:3] == lines[0][:3]:
                    return lines

    def command(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.reply()


def passive_address(line):
    numbers = line[line.index("(") + 1:line.index(")")].split(",")
    return ".".join(numbers[:4]), int(numbers[4]) * 256 + int(numbers[5])


def report(lines):
    for line in lines:
        print("reply " + line, flush=True)


def client(server, case, name):
    control = Control(server)
    control.reply()
    for step in ("USER anonymous", "PASS guest@example.test", "TYPE I"):
        got = control.command(step)
        if got[-1][:1] not in "23":
            print("login failed: %s" % got, flush=True)
            return 1
    # Cases joined by "+" run in turn in the one session.
    for one in case.split("+"):
        transfer(control, one, name)
    return 0


def transfer(control, case, name):
    local = control.sock.getsockname()[0]
    data = None
    if case in ("retr-pasv", "stor-pasv", "stor-pasv-silent"):
        got = control.command("PASV")
        if not got[-1].startswith("227"):
            report(got)
            return 0
        target = passive_address(got[-1])
        print("passive %s:%d" % target, flush=True)
        if case in ("retr-pasv", "stor-pasv"):
            data = socket.create_connection(target, timeout=300)
    else:
        listener = socket.create_server((local, 0))
        port = listener.getsockname()[1]
        got = control.command("PORT %s,%d,%d" % (local.replace(".", ","), port >> 8, port & 255))
        if not got[-1].startswith("200"):
            report(got)
            return 0
        if case == "retr-port-closed":
            listener.close()
            listener = None
    verb = "STOR" if case.startswith("stor") else "RETR"
    control.sock.sendall(("%s %s\r\n" % (verb, name)).encode())
    first = control.reply()
    report(first)
    if not first[-1].startswith(("150", "125")):
        return 0
    if data is None and listener is not None:
        listener.settimeout(300)
        data, peer = listener.accept()
        print("peer %s" % peer[0], flush=True)
    if case == "stor-pasv":
        body = bytes((i * 7 + i // 251) & 255 for i in range(100000))
        data.sendall(body)
        data.close()
        print("sent %d %s" % (len(body), hashlib.sha256(body).hexdigest()), flush=True)
        report(control.reply())
        return 0
    body = b""
    if data is not None:
        data.settimeout(300)
        while True:
            piece = data.recv(65536)
            if not piece:
                break
            body += piece
        data.close()
        print("data %d %s" % (len(body), hashlib.sha256(body).hexdigest()), flush=True)
    report(control.reply())
    return 0


def main():
    if sys.argv[1] == "server":
        serve(sys.argv[2], sys.argv[3])
        return 0
    return client(sys.argv[2], sys.argv[3], sys.argv[4])


if __name__ == "__main__":
    sys.exit(main())
