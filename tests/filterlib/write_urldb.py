#!/usr/bin/env python3
"""Independent writer of URL-category databases for the filter library's tests.

Reads the same short description as the project's mkfilterdb tool and writes
the container with nothing but the Python standard library: its own key hash
(checked against zlib's CRC-32), its own POSIX cksum, sections stored
unpacked. A fault in the project's writer therefore cannot hide a fault in
the reader.

usage: write_urldb.py <description> <output>
       write_urldb.py --keys URL...
       --keys prints, for each URL, a line "url <URL>" and its keys as
       "0x%016X,<length>" lines (host, tails behind each dot, path keys up
       to 64 bytes).
"""
import datetime
import struct
import sys
import zlib


def crc32_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    # The table must give zlib's CRC-32, or every key below would be wrong.
    crc = 0xFFFFFFFF
    for b in b"123456789":
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    assert crc ^ 0xFFFFFFFF == zlib.crc32(b"123456789")
    return table


CRC32 = crc32_table()
KEY_TABLE = [CRC32[i] | (CRC32[255 - i] << 32) for i in range(256)]


def url_key(data):
    h = 0xFFFFFFFFFFFFFFFF
    for b in data:
        h = (h >> 8) ^ KEY_TABLE[(h ^ b) & 0xFF]
    return h


def lower(text):
    return bytes(b + 32 if 65 <= b <= 90 else b for b in text)


def posix_cksum(data):
    crc = 0
    def feed(byte):
        nonlocal crc
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    for b in data:
        feed(b)
    n = len(data)
    while n:
        feed(n & 0xFF)
        n >>= 8
    return crc ^ 0xFFFFFFFF


def parse(path):
    db = {"version": 0, "built": None, "magic": b"UFDB", "categories": [], "desc": [], "webcache": [],
          "countries": []}
    index = {}

    def category(name):
        key = name.lower()
        if key not in index:
            index[key] = {"name": name, "implied": None, "domains": 0, "urls": 0, "keys": []}
            db["categories"].append(index[key])
        return index[key]

    with open(path, "rb") as f:
        for raw in f.read().split(b"\n"):
            line = raw.rstrip(b"\r").strip(b" \t")
            words = line.split()
            if not words or words[0].startswith(b"#"):
                continue
            op = words[0].decode()
            if op == "version":
                db["version"] = int(words[1])
            elif op == "built":
                db["built"] = datetime.datetime.strptime(b" ".join(words[1:3]).decode(), "%Y-%m-%d %H:%M:%S")
            elif op == "magic":
                db["magic"] = words[1]
            elif op == "category":
                c = category(words[1].decode())
                if len(words) >= 4:
                    c["implied"] = words[3].decode()
            elif op in ("domain", "url"):
                c = category(words[1].decode())
                text = lower(words[2]) + (b"/" if op == "domain" else b"")
                c["keys"].append((url_key(text), len(text)))
                c["domains" if op == "domain" else "urls"] += 1
            elif op == "key":
                c = category(words[1].decode())
                c["keys"].append((int(words[2], 16), int(words[3])))
                c["urls"] += 1
            elif op == "desc":
                rest = line.split(None, 3)
                db["desc"].append((rest[1].decode(), rest[2].decode(), rest[3].decode()))
            elif op == "webcache":
                db["webcache"].append(line.split(None, 1)[1].decode())
            elif op == "country":
                a, b, c_, d = (int(x) for x in words[1].split(b"."))
                db["countries"].append(((a << 24) | (b << 16) | (c_ << 8) | d, words[2]))
            else:
                raise SystemExit("unknown statement %r" % op)
    return db


def config_text(db):
    out = []
    if db["desc"]:
        languages = {}
        for lang, cat, text in db["desc"]:
            languages.setdefault(lang, []).append((cat, text))
        out.append("<desc>")
        for lang, entries in languages.items():
            out.append("\t<%s>" % lang)
            for cat, text in entries:
                out.append("\t\t%s %s" % (cat, text))
            out.append("\t</%s>" % lang)
        out.append("</desc>")
    if db["webcache"]:
        out.append("<webcacheurl>")
        for i, pattern in enumerate(db["webcache"]):
            out.append("\t%03d %s" % (i, pattern))
        out.append("</webcacheurl>")
    return ("\n".join(out) + "\n").encode() if out else b""


def build(db):
    sections = {}
    directory = b""
    next_section = 600
    for c in db["categories"]:
        section = 0
        if c["keys"]:
            section = next_section
            next_section += 1
            sections[section] = b"".join(struct.pack("<QH", k, n) for k, n in c["keys"])
        name = c["name"].encode() + b"\0"
        implied = c["implied"].encode() + b"\0" if c["implied"] else b""
        length = 24 + len(name) + len(implied)
        directory += struct.pack("<IIIHHII", length, c["domains"], c["urls"], section, 0, 24,
                                 24 + len(name) if implied else 0) + name + implied
    sections[256] = directory
    text = config_text(db)
    if text:
        sections[255] = text
    if db["countries"]:
        sections[257] = b"".join(struct.pack("<I2sH", start, code, 0) for start, code in sorted(db["countries"]))

    built = db["built"] or datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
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
    magic = db["magic"].ljust(8, b"\0")
    header = magic + struct.pack("<IIHHIIIIII", 44, size, 0, 256, 0, db["version"], date, time, 0, len(ids))
    assert len(header) == 44
    return header + entries + body


def keys_of(url):
    text = url.encode()
    if text[:5].lower() == b"http:" or text[:6].lower() == b"https:":
        text = text[5:].lstrip(b":/")
    end = len(text)
    for sep in (b":", b"/"):
        i = text.find(sep)
        if 0 <= i < end:
            end = i
    host = lower(text[:end]) + b"/"
    rest = text[end:]
    if rest.startswith(b":"):
        rest = rest[1:].lstrip(b"0123456789")
    path = rest.lstrip(b"/")
    keys = [(url_key(host), len(host))]
    keys += [(url_key(host[i + 1:]), len(host) - i - 1) for i, b in enumerate(host) if b == ord(".")]
    base = host.split(b".", 1)[1] if host.startswith(b"www") and b"." in host else host
    hexdigits = b"0123456789abcdefABCDEF"
    i = 0
    while i < len(path) and len(base) < 64:
        c = path[i:i + 1]
        if c == b"+":
            c = b" "
        elif c == b"%" and path[i + 1:i + 2] and path[i + 1:i + 2] in hexdigits and path[i + 2:i + 3] and \
                path[i + 2:i + 3] in hexdigits:
            c = bytes([int(path[i + 1:i + 3], 16)])
            i += 2
        i += 1
        base += lower(c)
        keys.append((url_key(base), len(base)))
    return keys


def main(argv):
    if len(argv) >= 2 and argv[1] == "--keys":
        for url in argv[2:]:
            print("url " + url)
            for k, n in keys_of(url):
                print("0x%016X,%u" % (k, n))
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    data = build(parse(argv[1]))
    with open(argv[2], "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
