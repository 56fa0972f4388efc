#!/usr/bin/env python3
"""A hostile FTP server for the proxy's tests: it breaks a download's data
connection off with a reset (SO_LINGER 0) and then tells the client that
the transfer completed.

Usage: cut_ftp_server.py SIZE [PAUSE]

Anonymous login, passive mode only, on 127.0.0.1. RETR's 150 reply names no
length, so the client cannot know a file's size. Files (SIZE bytes of lines
of text each):

  /whole.txt   the whole file, an orderly close, then 226
  /cut.txt     half of the file, a reset, then 226
  /silent.txt  half of the file, then nothing: the data connection stays
               open and silent until the client closes it (then 426)
  /cut426.txt  half of the file, a reset, then 426
  /fin426.txt  half of the file, an orderly close, then 426
  /short.txt   150 names the length ("(SIZE bytes)"), half of the file, an
               orderly close, then 226
  /small.txt   2,000 bytes whole; /smallcut.txt 1,000 of those 2,000 bytes,
               a reset, then 226
  /sizeonly.txt  only SIZE names the length (213 SIZE): half of the file,
               an orderly close, then 226
  /sizewhole.txt  SIZE names the length, the whole file, then 226
  /sizelong.txt  SIZE names half the length, the whole file, then 226
  /sizepause.txt  SIZE names the length, the whole file, then a pause
               (until the client closes the data connection, at most
               PAUSE seconds), then 1,000 bytes more, then 226
  /sizelate.txt  SIZE names the length, the whole file, the same pause,
               an orderly close, then 226
  /sizesilent.txt  SIZE names the length, the whole file, then nothing: the
               data connection stays open and no reply comes until the
               client closes it (then 426)
  /sizedrop.txt  SIZE names the length, the whole file, then the control
               connection closes with no reply (the data connection open)

SIZE of any other file is answered 502.

Directories (every other listing is empty):

  /longlist/   2,000 entries "file0000.txt" ... "file1999.txt", then 226
  /cutlist/    the first 1,000 of those entries, a reset, then 226

Listens on the port in the environment's VX_FTP_TEST_PORT when set, else on
any free one. Prints "PORT <n>" once bound; serves until killed.
"""

import os
import select
import socket
import struct
import sys
import threading


# Files whose length SIZE names.
SIZE_NAMED = ("sizeonly.txt", "sizewhole.txt", "sizepause.txt", "sizelate.txt", "sizesilent.txt", "sizedrop.txt")


def body(size):
    line = b"0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstu\n"
    return (line * (size // len(line) + 1))[:size]


def listing(count):
    return b"".join(b"-rw-r--r--   1 owner    group        1234 Jan 01 12:00 file%04d.txt\r\n" % i
                    for i in range(count))


def pause_then(data, seconds, more):
    """Waits until the peer closes data or seconds pass; then sends more
    (when the data connection is still open)."""
    readable, _, _ = select.select([data], [], [], seconds)
    if readable:
        try:
            if not data.recv(1):
                return
        except OSError:
            return
    try:
        data.sendall(more)
    except OSError:
        pass


def serve(control, size, pause):
    reader = control.makefile("rb")

    def reply(text):
        control.sendall(text.encode() + b"\r\n")

    reply("220 cut server ready")
    passive = None
    cwd = "/"
    while True:
        line = reader.readline()
        if not line:
            break
        words = line.decode("latin-1").strip().split(" ", 1)
        command = words[0].upper()
        argument = words[1] if len(words) > 1 else ""
        if command == "USER":
            reply("331 password please")
        elif command == "PASS":
            reply("230 logged in")
        elif command == "PWD":
            reply('257 "/" is the current directory')
        elif command == "CWD" and argument.endswith(".txt"):
            reply("550 not a directory")
        elif command in ("CWD", "CDUP"):
            cwd = argument if command == "CWD" else "/"
            reply("250 directory changed")
        elif command == "SIZE" and argument.rsplit("/", 1)[-1] in SIZE_NAMED:
            reply("213 %d" % size)
        elif command == "SIZE" and argument.rsplit("/", 1)[-1] == "sizelong.txt":
            reply("213 %d" % (size // 2))
        elif command == "TYPE":
            reply("200 type set")
        elif command == "PASV":
            if passive:
                passive.close()
            passive = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            passive.bind(("127.0.0.1", 0))
            passive.listen(1)
            port = passive.getsockname()[1]
            reply("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))
        elif command in ("LIST", "NLST", "RETR") and passive:
            name = argument.rsplit("/", 1)[-1]
            if command == "RETR" and name not in ("whole.txt", "cut.txt", "silent.txt", "cut426.txt",
                                                  "fin426.txt", "short.txt", "small.txt", "smallcut.txt",
                                                  "sizelong.txt") + SIZE_NAMED:
                reply("550 no such file")
                continue
            length = 2000 if name.startswith("small") else size
            if name == "short.txt":
                reply("150 opening data connection for short.txt (%d bytes)" % length)
            else:
                reply("150 opening data connection")
            data, _ = passive.accept()
            passive.close()
            passive = None
            directory = cwd.rstrip("/").rsplit("/", 1)[-1]
            if command == "RETR" and name == "sizedrop.txt":
                data.sendall(body(size))
                reader.close()
                control.shutdown(socket.SHUT_RDWR)
                control.close()
                while data.recv(4096):
                    pass
                data.close()
                return
            if command == "RETR" and name in ("silent.txt", "sizesilent.txt"):
                data.sendall(body(size)[: size // 2 if name == "silent.txt" else size])
                # Silent from now on, until the client gives up.
                while data.recv(4096):
                    pass
                data.close()
                reply("426 connection closed; transfer aborted")
                continue
            final = "226 transfer complete"
            if command == "RETR":
                content = body(length)
                if name in ("cut.txt", "cut426.txt", "smallcut.txt"):
                    data.sendall(content[: length // 2])
                    data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                elif name in ("fin426.txt", "short.txt", "sizeonly.txt"):
                    data.sendall(content[: length // 2])
                else:
                    data.sendall(content)
                if name == "sizepause.txt":
                    pause_then(data, pause, body(1000))
                elif name == "sizelate.txt":
                    pause_then(data, pause, b"")
                if name.endswith("426.txt"):
                    final = "426 connection closed; transfer aborted"
            elif directory == "longlist":
                data.sendall(listing(2000))
            elif directory == "cutlist":
                data.sendall(listing(1000))
                data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            data.close()
            reply(final)
        elif command == "QUIT":
            reply("221 bye")
            break
        else:
            reply("502 not implemented")
    control.close()


def main():
    size = int(sys.argv[1])
    pause = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(os.environ.get("VX_FTP_TEST_PORT", "0"))))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        control, _ = listener.accept()
        threading.Thread(target=serve, args=(control, size, pause), daemon=True).start()


if __name__ == "__main__":
    main()
