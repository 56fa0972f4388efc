#!/usr/bin/env python3
"""A poplib client for the mail proxy tests and bench.

usage: pop3_client.py PORT USER PASSWORD OUTDIR [top]
Logs in, writes every message retrieved with RETR to OUTDIR/retr_N.eml
(lines joined with CR LF, as poplib returns them) and prints one line
"RETR N <status line>" per message; with "top" also TOP N 1000 into
OUTDIR/top_N.eml. Errors are printed as "ERROR <text>".
"""
import os
import poplib
import sys


def main():
    poplib._MAXLINE = 1 << 20  # the fixtures hold lines far beyond 2 KiB
    port, user, password, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    top = len(sys.argv) > 5 and sys.argv[5] == "top"
    try:
        pop = poplib.POP3("127.0.0.1", port, timeout=120)
        pop.user(user)
        pop.pass_(password)
        count, _ = pop.stat()
        for n in range(1, count + 1):
            status, lines, _ = pop.retr(n)
            with open(os.path.join(out, "retr_%d.eml" % n), "wb") as f:
                f.write(b"".join(line + b"\r\n" for line in lines))
            print("RETR %d %s" % (n, status.decode()))
            if top:
                status, lines, _ = pop.top(n, 1000)
                with open(os.path.join(out, "top_%d.eml" % n), "wb") as f:
                    f.write(b"".join(line + b"\r\n" for line in lines))
                print("TOP %d %s" % (n, status.decode()))
        pop.quit()
        print("DONE")
    except Exception as error:  # the test reads what went wrong
        print("ERROR %s" % error)


if __name__ == "__main__":
    main()
