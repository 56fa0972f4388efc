#!/usr/bin/env python3
"""Seeds of the ftp_listing_relay target: FTP conversations of a server.

The control parts are the replies an FTP server sends for the proxy's
request, in the order its FTP client asks: the greeting, USER, PASS, PWD,
then for a directory CWD, PWD, TYPE A, PASV, LIST (and for a file, after a
refused CWD into it, the listing of its directory and TYPE I, PASV, RETR).
The listings are the output of ls -l over a folder made here (names with
blanks, markup and Latin-1 bytes, a symbolic link, a sub-folder) and
DOS-style lines; the variants have multi-line replies, 125 instead of 150,
a final reply missing, a listing cut inside a line, hostile names, a file
shorter or longer than its listing says, and a refused login.

Layout: byte 0 flags (bit 0 the file /pub/file.txt, bit 1 an HTTP/1.0
client), bytes 1-2 the control part's length, the control part, 2 bytes the
first data connection's length, its bytes, then the later ones' bytes (all
lengths little-endian).

usage: make_ftp_listing_seeds.py [corpus folder]   (default: fuzz/corpus beside)
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

LOGIN = [b"220 (vsFTPd 3.0.3)", b"331 Please specify the password.", b"230 Login successful.",
         b'257 "/" is the current directory']
PASV = b"227 Entering Passive Mode (127,0,0,1,200,10)."
DIRECTORY = [b"250 Directory successfully changed.", b'257 "/pub" is the current directory',
             b"200 Switching to ASCII mode.", PASV, b"150 Here comes the directory listing.",
             b"226 Directory send OK."]
FILE = [b"550 Failed to change directory."] + DIRECTORY + [
    b"200 Switching to Binary mode.", PASV,
    b"150 Opening BINARY mode data connection for file.txt (%d bytes).", b"226 Transfer complete."]


def lines(replies):
    return b"".join(r + b"\r\n" for r in replies)


def seed(flags, control, first=b"", later=b""):
    return (bytes([flags]) + struct.pack("<H", len(control)) + control + struct.pack("<H", len(first)) +
            first + later)


def ls_listing(file_size):
    """ls -l of a folder with the names a hostile or careless server lists;
    file.txt has file_size bytes."""
    with tempfile.TemporaryDirectory() as folder:
        names = [b"file.txt", b"with space.txt", b"<script>alert(1)<!--.html", b'quote".txt', b"caf\xe9.txt",
                 b"javascript:alert(1)", b"a&b"]
        for i, name in enumerate(names):
            with open(os.path.join(folder.encode(), name), "wb") as f:
                f.write(b"x" * (file_size if name == b"file.txt" else 17 * i + 3))
        os.mkdir(os.path.join(folder, "sub"))
        os.symlink("file.txt", os.path.join(folder, "link"))
        out = subprocess.run(["ls", "-la", "--time-style=+%b %d %H:%M", folder], check=True,
                             stdout=subprocess.PIPE, env={"LC_ALL": "C"}).stdout
        older = subprocess.run(["ls", "-la", "--time-style=+%b %d  %Y", folder], check=True,
                               stdout=subprocess.PIPE, env={"LC_ALL": "C"}).stdout
    return out.replace(b"\n", b"\r\n"), older


DOS = (b"01-15-24  10:30AM       <DIR>          sub\r\n"
       b"01-15-24  10:31AM                  123 file.txt\r\n"
       b"12-31-99  11:59PM                    0 <img src=x>.txt\r\n")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "fuzz", "corpus")
    folder = os.path.join(out, "ftp_listing_relay")
    os.makedirs(folder, exist_ok=True)
    body = b"".join(b"line %d of the file\n" % i for i in range(20))
    listing, older = ls_listing(len(body))
    file_replies = [r if b"%d" not in r else r % len(body) for r in FILE]
    message = [b"250-Welcome to <b>the archive</b> & mirror", b"250-caf\xe9 \"quoted\"",
               b"250 Directory successfully changed."]
    seeds = {
        "listing_ls": seed(0, lines(LOGIN + DIRECTORY), listing),
        "listing_ls_years_http10": seed(2, lines(LOGIN + DIRECTORY), older),
        "listing_dos": seed(0, lines(LOGIN + DIRECTORY), DOS),
        "listing_multiline_message": seed(0, lines(LOGIN + message + DIRECTORY[1:]), listing),
        "listing_125_no_final_reply": seed(0, lines(LOGIN + DIRECTORY[:4] + [b"125 Data connection open."]),
                                           listing),
        "listing_cut_inside_line": seed(0, lines(LOGIN + DIRECTORY), listing[:len(listing) * 2 // 3]),
        "listing_empty": seed(0, lines(LOGIN + DIRECTORY), b""),
        "listing_refused": seed(0, lines(LOGIN + DIRECTORY[:4] + [b"550 Permission denied."])),
        "login_refused": seed(0, lines(LOGIN[:2] + [b"530 Login incorrect."])),
        "greeting_wrong": seed(0, lines([b"421 Too many connections"])),
        "pasv_without_address": seed(0, lines(LOGIN + DIRECTORY[:3] + [b"227 Entering Passive Mode"]), listing),
        "file_with_size": seed(1, lines(LOGIN + file_replies), listing, body),
        "file_shorter_than_listed": seed(1, lines(LOGIN + file_replies), listing, body[:5]),
        "file_longer_than_listed": seed(1, lines(LOGIN + file_replies), listing, body * 40),
        "file_not_listed_http10": seed(3, lines(LOGIN + file_replies), DOS, body),
        "file_is_directory": seed(1, lines(LOGIN + DIRECTORY), listing),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(seeds), folder))


if __name__ == "__main__":
    main()
