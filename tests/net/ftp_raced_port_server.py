#!/usr/bin/env python3
"""A scripted FTP server on 127.0.0.1 whose active-mode data connection is
raced by another local user, for the FTP client's tests.

Prints "PORT <n>" once listening and serves one control connection. After
a PORT, RETR first has uid 65534 connect to the client's address and send
"from another user\n" (holding its connection open), then answers 150,
connects itself, sends "from the server\n" and answers 226; it prints
"INTRUDER <outcome>" for the test to read. After a PASV, RETR sends
"from the server\n" on the connection the client opened.
"""
import socket
import subprocess
import sys

INTRUDER = """
import socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
s.sendall(b"from another user\\n")
print("connected", flush=True)
time.sleep(5)
"""

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print("PORT", listener.getsockname()[1], flush=True)
control, _ = listener.accept()
lines = control.makefile("rb")
data = None
passive = None


def reply(text):
    control.sendall((text + "\r\n").encode())


reply("220 raced")
for raw in lines:
    line = raw.decode("latin-1").strip()
    command = line.split(" ")[0].upper()
    if command == "USER":
        reply("230 in")
    elif command == "PWD":
        reply('257 "/" is current')
    elif command == "TYPE":
        reply("200 ok")
    elif command == "PORT":
        fields = line[5:].split(",")
        data = (".".join(fields[:4]), int(fields[4]) * 256 + int(fields[5]))
        reply("200 ok")
    elif command == "PASV":
        passive = socket.socket()
        passive.bind(("127.0.0.1", 0))
        passive.listen(1)
        port = passive.getsockname()[1]
        reply("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))
    elif command == "RETR" and passive is not None:
        reply("150 Opening BINARY mode data connection (16 bytes)")
        connection, _ = passive.accept()
        connection.sendall(b"from the server\n")
        connection.close()
        passive.close()
        passive = None
        reply("226 done")
    elif command == "RETR" and data is not None:
        intruder = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c", INTRUDER,
             data[0], str(data[1])], stdout=subprocess.PIPE)
        print("INTRUDER", intruder.stdout.readline().decode().strip() or "failed", flush=True)
        reply("150 Opening BINARY mode data connection")
        with socket.create_connection(data) as connection:
            connection.sendall(b"from the server\n")
        reply("226 done")
        intruder.kill()
        intruder.wait()
    elif command == "QUIT":
        reply("221 bye")
        break
    else:
        reply("500 unknown")
