#!/usr/bin/env python3
"""An IMAP client for the proxy tests, built on python's imaplib.

usage: imap_client.py PORT LOGIN PASSWORD OUTDIR STEP...
Logs in (LOGIN, or AUTHENTICATE PLAIN when the first step is "plain"),
selects INBOX and runs the steps in order:
  fetch:SET:ITEMS    FETCH; every literal goes to OUTDIR/<n>_<i>.bin
  uidfetch:SET:ITEMS UID FETCH, the same
  items:SET:ITEMS    FETCH; every literal goes to OUTDIR/<n>_<item>.bin,
                     named by its item as the server named it ("BODY[2.1]")
  append:FILE        APPEND of the file's bytes to INBOX
Prints one line per step: "<n> <status> <last response text>"; a refused
command prints "<n> ERROR <text>".
"""
import imaplib
import os
import re
import sys


def main():
    port, login, password, outdir = sys.argv[1:5]
    steps = sys.argv[5:]
    m = imaplib.IMAP4("127.0.0.1", int(port), timeout=60)
    if steps and steps[0] == "plain":
        steps = steps[1:]
        m.authenticate("PLAIN", lambda _: ("\0%s\0%s" % (login, password)).encode())
    else:
        m.login(login, password)
    m.select("INBOX")
    for n, step in enumerate(steps):
        kind, _, rest = step.partition(":")
        try:
            if kind in ("fetch", "uidfetch", "items"):
                message_set, _, items = rest.partition(":")
                if kind != "uidfetch":
                    typ, data = m.fetch(message_set, items)
                else:
                    typ, data = m.uid("FETCH", message_set, items)
                i = 0
                for entry in data:
                    if isinstance(entry, tuple):
                        name = "%d_%d.bin" % (n, i)
                        item = re.search(rb"([A-Z.0-9]+\[[^\]]*\]) ~?\{\d+\}$", entry[0])
                        if kind == "items" and item:
                            name = "%d_%s.bin" % (n, item.group(1).decode())
                        with open(os.path.join(outdir, name), "wb") as f:
                            f.write(entry[1])
                        i += 1
                print(n, typ, repr(data[-1] if data else b""), flush=True)
            elif kind == "append":
                with open(rest, "rb") as f:
                    typ, data = m.append("INBOX", None, None, f.read())
                print(n, typ, data[-1].decode(errors="replace"), flush=True)
        except imaplib.IMAP4.error as e:
            print(n, "ERROR", str(e), flush=True)
    m.logout()


if __name__ == "__main__":
    main()
