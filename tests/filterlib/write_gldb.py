#!/usr/bin/env python3
"""Independent writer of geolocation databases for the filter library's tests.

Reads a short description and writes the container with the Python standard
library only (the POSIX cksum of write_urldb.py, sections stored unpacked).

Description lines (blank lines and "#" comments are skipped):
  version <n>
  built <yyyy-mm-dd> <hh:mm:ss>
  text <words...>              appends one text to the pool (text number = order, from 0)
  country <code> <continent index> <text number>
  region <code> <country index> <text number>
  location <id> <country index> <region index> <text number> <value1> <value2>
  range <a.b.c.d> <location index>
  rawpool <hex>                the whole pool section as given (no texts added)
Entries are written in the order given; entry 0 of each table is the first
line of its kind (the placeholder).

usage: write_gldb.py <description> <output>
"""
import datetime
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from write_urldb import posix_cksum  # noqa: E402


def code(word):
    return word.encode("latin-1").ljust(2, b"\0")[:2]


def build(path):
    version = 0
    built = datetime.datetime(2026, 1, 2, 3, 4, 5)
    pool = b""
    rawpool = None
    tables = {1281: b"", 1282: b"", 1283: b"", 1284: b""}
    with open(path, encoding="latin-1") as f:
        for raw in f:
            words = raw.split()
            if not words or words[0].startswith("#"):
                continue
            op, args = words[0], words[1:]
            if op == "version":
                version = int(args[0])
            elif op == "built":
                built = datetime.datetime.strptime(" ".join(args[:2]), "%Y-%m-%d %H:%M:%S")
            elif op == "text":
                pool += " ".join(args).encode("latin-1") + b"\0"
            elif op == "rawpool":
                rawpool = bytes.fromhex(args[0])
            elif op == "country":
                tables[1281] += struct.pack("<2sHI", code(args[0]), int(args[1]), int(args[2]))
            elif op == "region":
                tables[1282] += struct.pack("<2sHI", code(args[0]), int(args[1]), int(args[2]))
            elif op == "location":
                tables[1283] += struct.pack("<IHHIII", *(int(a) for a in args[:6]))
            elif op == "range":
                a, b, c, d = (int(x) for x in args[0].split("."))
                tables[1284] += struct.pack("<II", (a << 24) | (b << 16) | (c << 8) | d, int(args[1]))
            else:
                raise SystemExit("unknown statement %r" % op)
    sections = {1280: rawpool if rawpool is not None else pool}
    sections.update({k: v for k, v in tables.items() if v})
    date = (built.year << 16) | (built.month << 8) | built.day
    time = (built.hour << 16) | (built.minute << 8) | built.second
    ids = sorted(sections)
    offset = 44 + 18 * len(ids)
    entries = b""
    body = b""
    for i in ids:
        data = sections[i]
        entries += struct.pack("<HIIII", i, len(data), offset + len(body), 0, posix_cksum(data))
        body += data
    size = offset + len(body)
    header = b"GLDB".ljust(8, b"\0") + struct.pack("<IIHHIIIIII", 44, size, 0, 256, 0, version, date, time, 0,
                                                   len(ids))
    return header + entries + body


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    data = build(argv[1])
    with open(argv[2], "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
