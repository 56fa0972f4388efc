#!/usr/bin/python3
"""FTP test server for the FTP client tests (pyftpdlib), on 127.0.0.1 only.

Usage: ftp_test_server.py ROOT USER PASSWORD
Serves ROOT to USER/PASSWORD (full rights) and to anonymous (read only).
Listens on the port in the environment's VX_FTP_TEST_PORT when set
(a test in a network namespace of its own), else on any free one.
Prints "PORT <n>" once listening; runs until killed or, when stdin is a
pipe, until it closes.
"""
import logging
import os
import stat
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

root, user, password = sys.argv[1:4]
# Quiet: nobody drains this process's output while the tests run.
logging.basicConfig(level=logging.ERROR)

authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
authorizer.add_anonymous(root)


class Handler(FTPHandler):
    authorizer = authorizer
    # A multi-line greeting (longer than 75 characters) whose inner lines
    # begin with digits and other codes.
    banner = ("test server ready for the FTP client tests on the loopback address\n"
              "123 an inner line that begins with digits\n226 and one with another code")
    permit_privileged_ports = False
    # Refused logins answer at once (the default waits 3 s).
    auth_failed_timeout = 0


Handler.passive_ports = None
server = FTPServer(("127.0.0.1", int(os.environ.get("VX_FTP_TEST_PORT", "0"))), Handler)
server.max_cons = 32
print("PORT %d" % server.socket.getsockname()[1], flush=True)


def watch_stdin():
    # The test closes our stdin (or dies): stop then.
    sys.stdin.read()
    os._exit(0)


# Only a pipe tells of the test's end; /dev/null is at its end at once.
if stat.S_ISFIFO(os.fstat(0).st_mode):
    threading.Thread(target=watch_stdin, daemon=True).start()
server.serve_forever(handle_exit=False)
