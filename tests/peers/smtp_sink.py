#!/usr/bin/python3
"""A next hop for the relay's end-to-end tests: an aiosmtpd server on
127.0.0.1 that stores every accepted message and refuses on cue.

Usage: smtp_sink.py PORT DIRECTORY

  MAIL FROM a local part "tempfail"   451 4.3.0 try again later
  RCPT TO a local part "reject"       550 5.1.1 no such user
  RCPT TO a local part "full"         452 4.2.2 mailbox full
  anything else                       accepted

Each message goes to DIRECTORY/NNNN.eml: "MAIL FROM:<sender>", one
"RCPT TO:<address>" line per accepted recipient, an empty line, then the
message bytes as received (dot-stuffing undone). Written to a temporary
name first, so a file that exists is complete. Prints "listening" once the
socket is bound; ends on SIGTERM.
"""

import asyncio
import os
import signal
import sys

from aiosmtpd.controller import Controller


def local_part(address):
    return address.split("@", 1)[0].lower()


class Handler:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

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
        return "250 2.0.0 stored %04d" % self.count


def main():
    port, directory = int(sys.argv[1]), sys.argv[2]
    controller = Controller(Handler(directory), hostname="127.0.0.1", port=port)
    controller.start()
    print("listening", flush=True)
    stop = asyncio.Event()
    loop = asyncio.new_event_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.run_until_complete(stop.wait())
    controller.stop()


if __name__ == "__main__":
    main()
