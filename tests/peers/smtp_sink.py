#!/usr/bin/python3
"""A next hop for the relay's end-to-end tests: an aiosmtpd server on
127.0.0.1 that stores every accepted message and refuses on cue.

Usage: smtp_sink.py PORT DIRECTORY [CERTIFICATE KEY]

  MAIL FROM a local part "tempfail"   451 4.3.0 try again later
  RCPT TO a local part "reject"       550 5.1.1 no such user
  RCPT TO a local part "full"         452 4.2.2 mailbox full
  anything else                       accepted

Each message goes to DIRECTORY/NNNN.eml: "MAIL FROM:<sender>", one
"RCPT TO:<address>" line per accepted recipient, an empty line, then the
message bytes as received (dot-stuffing undone). Written to a temporary
name first, so a file that exists is complete. Prints "listening" once the
socket is bound; ends on SIGTERM.

PORT 0 takes a free port and prints "listening PORT"; then it also prints
"connection N" for each connection taken and "stored NNNN tls=0|1" for each
message. With CERTIFICATE and KEY (PEM files) the sink offers STARTTLS.

VX_SINK_LINE_LIMIT in the environment raises aiosmtpd's line limit (1001
bytes with CR LF) for peers that send longer lines on purpose.
"""

import asyncio
import os
import signal
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP


def local_part(address):
    return address.split("@", 1)[0].lower()


class Handler:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0
        self.verbose = False

    async def handle_MAIL(self, server, session, envelope, address, options):
        if local_part(address) == "tempfail":
            return "451 4.3.0 try again later"
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        part = local_part(address)
        if part == "reject":
            return "550 5.1.1 no such user"
        if part == "full":
            return "452 4.2.2 mailbox full"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.directory, "%04d.eml" % self.count)
        sender = envelope.mail_from if envelope.mail_from != "<>" else ""
        head = "MAIL FROM:<%s>\r\n" % sender
        head += "".join("RCPT TO:<%s>\r\n" % r for r in envelope.rcpt_tos)
        with open(path + ".tmp", "wb") as f:
            f.write(head.encode() + b"\r\n" + envelope.original_content)
        os.rename(path + ".tmp", path)
        if self.verbose:
            print("stored %04d tls=%d" % (self.count, 1 if session.ssl else 0), flush=True)
        return "250 2.0.0 stored %04d" % self.count


def serve_on_free_port(directory, certificate, key):
    context = None
    if certificate:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(certificate, key)
    handler = Handler(directory)
    handler.verbose = True
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    connections = [0]

    def new_session():
        connections[0] += 1
        print("connection %d" % connections[0], flush=True)
        return SMTP(handler, hostname="sink.test", tls_context=context, loop=loop)

    server = loop.run_until_complete(loop.create_server(new_session, "127.0.0.1", 0))
    print("listening %d" % server.sockets[0].getsockname()[1], flush=True)
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.run_forever()
    server.close()


def main():
    port, directory = int(sys.argv[1]), sys.argv[2]
    if os.environ.get("VX_SINK_LINE_LIMIT"):
        SMTP.line_length_limit = int(os.environ["VX_SINK_LINE_LIMIT"])
    if port == 0:
        certificate = sys.argv[3] if len(sys.argv) > 4 else None
        serve_on_free_port(directory, certificate, sys.argv[4] if certificate else None)
        return
    # Another address (VX_SINK_ADDRESS) for a sink in a namespace of its own.
    address = os.environ.get("VX_SINK_ADDRESS", "127.0.0.1")
    controller = Controller(Handler(directory), hostname=address, port=port)
    controller.start()
    print("listening", flush=True)
    stop = asyncio.Event()
    loop = asyncio.new_event_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.run_until_complete(stop.wait())
    controller.stop()


if __name__ == "__main__":
    main()
