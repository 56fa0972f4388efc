#!/usr/bin/python3
"""Peers of the test of the FTP proxy as a deputy: a local user without an
account aims the proxy's active data connection at a port that is not its
own. Each mode runs as whatever user the test started it as.

attack PROXY_PORT SERVER SERVER_PORT ROUNDS NAMES PORT...
    ROUNDS times: logs in through the proxy at 127.0.0.1:PROXY_PORT to
    anonymous@SERVER:SERVER_PORT and, for each PORT, sends
    "PORT 127,0,0,1,hi,lo" and, when the proxy takes it, RETR of the next of
    the comma-separated file NAMES. Prints "port N: CODE xCOUNT" for every
    reply code a port got, then "logins: COUNT".

listen PORT
    Listens on 127.0.0.1:PORT, prints "LISTENING", counts the connections
    that arrive, and prints "accepted: COUNT" when its standard input closes.

swap PROXY_PORT SERVER SERVER_PORT PORT NAME
    Listens on 127.0.0.1:PORT, logs in through the proxy and sends PORT for
    it, then closes its listener and prints "PORTED CODE"; when a line
    arrives on its standard input it sends RETR NAME and prints
    "retr: CODE" with the proxy's final answer to it.

pasvowner PROXY_PORT SERVER SERVER_PORT NAME UPLOAD
    Logs in through the proxy, then twice: sends PASV, prints "PASV ROUND
    PORT", waits for a line on its standard input, connects to the data
    port and sends RETR NAME (round 1; prints "retr: CODE LENGTH" with the
    final answer and the bytes it got) or STOR UPLOAD with 2000 lines
    "owner's upload" (round 2; prints "stor: CODE").

steal PORT TEXT
    Connects to 127.0.0.1:PORT, prints "CONNECTED", sends TEXT and reads to
    the end; prints "stolen: COUNT" with the bytes it got.

rmlogin PORT USER PASSWORD
    Prints the remote manager's greeting and its answers to GUIVERSION and
    LOGIN.
"""

import collections
import socket
import sys
import threading


def reply(stream):
    line = stream.readline().decode("latin-1")
    code = line[:3]
    if line[3:4] == "-":
        while True:
            more = stream.readline().decode("latin-1")
            if not more or (more[:3] == code and more[3:4] == " "):
                break
    return code if line else "closed"


def attack(proxy_port, server, server_port, rounds, names, ports):
    codes = collections.defaultdict(collections.Counter)
    logins = 0
    turn = 0
    for _ in range(rounds):
        s = socket.create_connection(("127.0.0.1", proxy_port), timeout=30)
        f = s.makefile("rb")
        reply(f)
        s.sendall(("USER anonymous@%s:%d\r\n" % (server, server_port)).encode())
        reply(f)
        s.sendall(b"PASS x\r\n")
        if reply(f) == "230":
            logins += 1
        for port in ports:
            s.sendall(("PORT 127,0,0,1,%d,%d\r\n" % (port >> 8, port & 255)).encode())
            code = reply(f)
            codes[port][code] += 1
            if code.startswith("2"):
                s.sendall(("RETR %s\r\n" % names[turn % len(names)]).encode())
                turn += 1
                first = reply(f)
                if first.startswith("1"):
                    reply(f)
        s.sendall(b"QUIT\r\n")
        reply(f)
        s.close()
    for port in ports:
        for code, count in sorted(codes[port].items()):
            print("port %d: %s x%d" % (port, code, count))
    print("logins: %d" % logins, flush=True)


def listen(port):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(64)
    accepted = [0]

    def take():
        while True:
            try:
                connection, _ = server.accept()
            except OSError:
                return
            accepted[0] += 1
            connection.close()

    threading.Thread(target=take, daemon=True).start()
    print("LISTENING", flush=True)
    sys.stdin.read()
    print("accepted: %d" % accepted[0], flush=True)


def swap(proxy_port, server, server_port, port, name):
    own = socket.socket()
    own.bind(("127.0.0.1", port))
    own.listen(4)
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=60)
    f = s.makefile("rb")
    reply(f)
    s.sendall(("USER anonymous@%s:%d\r\n" % (server, server_port)).encode())
    reply(f)
    s.sendall(b"PASS x\r\n")
    reply(f)
    s.sendall(("PORT 127,0,0,1,%d,%d\r\n" % (port >> 8, port & 255)).encode())
    code = reply(f)
    own.close()
    print("PORTED %s" % code, flush=True)
    sys.stdin.readline()
    s.sendall(("RETR %s\r\n" % name).encode())
    code = reply(f)
    if code.startswith("1"):
        code = reply(f)
    print("retr: %s" % code, flush=True)
    s.close()


def pasvowner(proxy_port, server, server_port, name, upload):
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=60)
    f = s.makefile("rb")
    reply(f)
    s.sendall(("USER anonymous@%s:%d\r\n" % (server, server_port)).encode())
    reply(f)
    s.sendall(b"PASS x\r\n")
    reply(f)
    for round_ in (1, 2):
        s.sendall(b"PASV\r\n")
        line = f.readline().decode("latin-1")
        fields = line[line.index("(") + 1:line.index(")")].split(",")
        port = int(fields[4]) * 256 + int(fields[5])
        print("PASV %d %d" % (round_, port), flush=True)
        sys.stdin.readline()
        data = socket.create_connection(("127.0.0.1", port), timeout=60)
        if round_ == 1:
            s.sendall(("RETR %s\r\n" % name).encode())
            code = reply(f)
            got = 0
            if code.startswith("1"):
                while True:
                    piece = data.recv(65536)
                    if not piece:
                        break
                    got += len(piece)
                code = reply(f)
            data.close()
            print("retr: %s %d" % (code, got), flush=True)
        else:
            s.sendall(("STOR %s\r\n" % upload).encode())
            code = reply(f)
            if code.startswith("1"):
                data.sendall(b"owner's upload\n" * 2000)
                data.close()
                code = reply(f)
            print("stor: %s" % code, flush=True)
    s.sendall(b"QUIT\r\n")
    reply(f)
    s.close()


def steal(port, text):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    print("CONNECTED", flush=True)
    got = 0
    try:
        s.sendall(text.encode())
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            got += len(piece)
    except (ConnectionResetError, BrokenPipeError):
        pass
    print("stolen: %d" % got, flush=True)


def rmlogin(port, user, password):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    f = s.makefile("rb")
    print(f.readline().decode().strip())
    for line in ("GUIVERSION 1.9.0", "LOGIN %s %s" % (user, password)):
        s.sendall((line + "\r\n").encode())
        print(f.readline().decode().strip(), flush=True)


def main():
    mode = sys.argv[1]
    if mode == "attack":
        attack(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6].split(","),
               [int(p) for p in sys.argv[7:]])
    elif mode == "listen":
        listen(int(sys.argv[2]))
    elif mode == "swap":
        swap(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
    elif mode == "pasvowner":
        pasvowner(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6])
    elif mode == "steal":
        steal(int(sys.argv[2]), sys.argv[3])
    elif mode == "rmlogin":
        rmlogin(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    else:
        print("unknown mode " + mode)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
