#!/usr/bin/env python3
"""An aiosmtpd sink on 127.0.0.1 for the mail proxy tests.

usage: smtp_sink.py DIR [CERT KEY]
Prints "PORT n"; every message received is written to DIR/mail_N.eml (the
data as received) and DIR/mail_N.env ("from" then one "to" line each).
With a certificate and key it offers STARTTLS. Stops when its standard
input closes.
"""
import os
import socket
import ssl
import sys

from aiosmtpd.controller import Controller


class Sink:
    def __init__(self, root):
        self.root = root
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.root, "mail_%d" % self.count)
        with open(base + ".env", "w") as f:
            f.write("from %s\n" % envelope.mail_from)
            for rcpt in envelope.rcpt_tos:
                f.write("to %s\n" % rcpt)
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".eml.part", base + ".eml")
        return "250 OK stored"


def main():
    root = sys.argv[1]
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    kwargs = {}
    if len(sys.argv) > 3:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        kwargs["tls_context"] = context
    controller = Controller(Sink(root), hostname="127.0.0.1", port=port, decode_data=False, **kwargs)
    controller.start()
    print("PORT %d" % port, flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
