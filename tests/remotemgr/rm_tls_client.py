#!/usr/bin/env python3
"""A remote-manager client of its own: greeting, GUIVERSION, STARTTLS with
the server's certificate verified against the given file, GUIVERSION again
(TLS resets a local peer's state), LOGIN and QUIT. Also asks WEBAPI, which a
process other than the service must not be allowed. Prints every answer."""
import socket
import ssl
import sys

port, cafile, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


def lines(f):
    return f.readline().decode().rstrip("\r\n")


def ask(f, sock, line):
    sock.sendall((line + "\r\n").encode())
    return lines(f)


sock = socket.create_connection(("127.0.0.1", port), timeout=20)
f = sock.makefile("rb")
print(lines(f))
print(ask(f, sock, "WEBAPI 10.0.0.1"))
print(ask(f, sock, "GUIVERSION 1.9.0"))
print(ask(f, sock, "STARTTLS"))
context = ssl.create_default_context(cafile=cafile)
context.check_hostname = False
tls = context.wrap_socket(sock)
tf = tls.makefile("rb")
print("cipher", tls.version())
print(ask(tf, tls, "GUIVERSION 1.9.0"))
print(ask(tf, tls, "LOGIN %s %s" % (user, password)))
print(ask(tf, tls, "NOOP").split(" ")[0])
tls.sendall(b"QUIT\r\n")
print("end", repr(tf.read()))
