#!/usr/bin/env python3
"""Independent writer of antispam databases for the filter library's tests.

Reads the antispam statements of mkfilterdb's description (see
filterlib/tools/AntiSpamDbDescription.h) and writes the container with the
Python standard library only, sections stored unpacked; the checksum and
hash helpers come from write_urldb.py, which checks them against zlib.

usage: write_asdb.py <description> <output>
"""
import datetime
import ipaddress
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from write_urldb import posix_cksum, url_key  # noqa: E402


def addr(text):
    return ipaddress.IPv4Address(text).packed


def network(text):
    net = ipaddress.IPv4Network(text, strict=False)
    return net.network_address.packed, net.netmask.packed


def parse(path):
    db = {"version": 0, "built": None, "magic": b"ASDB", "sections": {}, "counts": {}}

    def put(n, data, count=1):
        db["sections"][n] = db["sections"].get(n, b"") + data
        db["counts"][n] = db["counts"].get(n, 0) + count

    last_zone = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            op, rest = words[0], words[1:]
            text_after = lambda k: line.split(None, k)[k].strip() if len(line.split(None, k)) > k else ""
            if op == "version":
                db["version"] = int(rest[0])
            elif op == "built":
                db["built"] = datetime.datetime.strptime(" ".join(rest), "%Y-%m-%d %H:%M:%S")
            elif op == "magic":
                db["magic"] = rest[0].encode()
            elif op == "rule":
                put(7, struct.pack("<Ii", int(rest[0], 0), int(rest[1], 0)) + text_after(3).encode() + b"\0")
            elif op == "ruledesc":
                put(12, struct.pack("<I", int(rest[0], 0)) + text_after(2).encode() + b"\0")
            elif op == "blacklistnet":
                n, m = network(rest[0])
                put(2, n + m + struct.pack("<I", int(rest[1], 0)))
            elif op == "whitelist":
                n, m = network(rest[0])
                put(4, n + m)
            elif op == "urldomain":
                put(3, struct.pack("<I", int(rest[0], 0)) + rest[1].encode() + b"\0")
            elif op == "ignoredomain":
                put(5, rest[0].encode() + b"\0")
            elif op == "blacklistip":
                put(14, addr(rest[0]))
            elif op == "urladdress":
                put(15, addr(rest[0]))
            elif op in ("bodytoken", "urltoken"):
                token = rest[0]
                h = int(token, 16) if token.startswith("0x") else zlib.crc32(token.encode()) ^ 0xFFFFFFFF
                put(9 if op == "bodytoken" else 10, struct.pack("<IhH", h, int(rest[1]), int(rest[2])))
            elif op == "digest":
                put(16, bytes.fromhex(rest[0]))
            elif op == "suffix":
                put(17, struct.pack("<Q", url_key(rest[0].encode())))
            elif op == "zone":
                last_zone = [int(rest[0]), rest[1].encode(), []]
                db.setdefault("zones", []).append(last_zone)
            elif op == "answer":
                last_zone[2].append(struct.pack("<I", int(rest[0], 0)) + addr(rest[1]) + addr(rest[2]) +
                                    struct.pack("<I", int(rest[3], 0) if len(rest) > 3 else 0))
            elif op == "meta":
                tokens = [int(t, 0) for t in rest[2:]]
                put(13, struct.pack("<III", int(rest[0], 0), int(rest[1], 0), 4 * len(tokens)) +
                    struct.pack("<%dI" % len(tokens), *tokens))
            elif op == "expression":
                text, locations = line.split(None, 3)[3].split("||", 1)
                put(8, struct.pack("<II", int(rest[0], 0), int(rest[1], 0)) + text.strip().encode() + b"\0" +
                    locations.strip().encode() + b"\0")
            elif op == "emptysection":
                put(int(rest[0]), b"", 0)
            else:
                raise SystemExit("unknown statement %r" % op)
    for kind, name, answers in db.get("zones", []):
        put(6, struct.pack("<II", kind, len(answers)) + name + b"\0" + b"".join(answers))
    return db


def build(db):
    entries = b"".join(struct.pack("<III", n, db["counts"][n], len(db["sections"][n]))
                       for n in sorted(db["sections"]))
    sections = {4096 + n: data for n, data in db["sections"].items() if data}
    sections[4097] = struct.pack("<III", 0, 12, len(entries)) + entries
    built = db["built"] or datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    date = (built.year << 16) | (built.month << 8) | built.day
    time = (built.hour << 16) | (built.minute << 8) | built.second
    ids = sorted(sections)
    offset = 44 + 18 * len(ids)
    table = b""
    body = b""
    for i in ids:
        data = sections[i]
        table += struct.pack("<HIIII", i, len(data), offset + len(body), 0, posix_cksum(data))
        body += data
    size = offset + len(body)
    header = db["magic"].ljust(8, b"\0") + struct.pack("<IIHHIIIIII", 44, size, 0, 256, 0, db["version"], date,
                                                        time, 0, len(ids))
    return header + table + body


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[2], "wb") as f:
        f.write(build(parse(argv[1])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
