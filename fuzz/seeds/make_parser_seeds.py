#!/usr/bin/env python3
"""Seed corpora of the local-file, database and reply parsers.

Writes into fuzz/corpus/<name>/ for the targets sis, ldap_text, hosts_table,
user_store, url_database, geolocator, antispam_database, sntp_reply,
dnslist_answer and archive_open (bzip2 streams made by the bzip2 program). The databases come
from the independent Python writers of the filter library's tests; the
digests of the user store from hashlib; the SIS files are laid out as the
Symbian installer's format has them, with zlib from Python.

usage: make_parser_seeds.py [corpus folder]   (default: fuzz/corpus beside)
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
WRITERS = os.path.join(ROOT, "tests", "filterlib")


def put(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def sis(files, languages, compressed, unicode, uid2=0x1000006D):
    """files: (type, name, [payload per language]) records."""
    extra = 8 if uid2 == 0x10003A12 else 0
    head = bytearray(100)
    struct.pack_into("<III", head, 0, 0x10000000, uid2, 0x10000419)
    struct.pack_into("<HH", head, 18, languages, len(files))
    struct.pack_into("<H", head, 36, (1 if unicode else 0) | (0 if compressed else 8))
    struct.pack_into("<I", head, 52, 100)
    out = bytearray(head)
    sizes = [(40 if t == 0 else 28 + 12 * languages) + extra for t, _, _ in files]
    at = len(out)
    out += bytearray(sum(sizes))
    for (kind, name, payloads), size in zip(files, sizes):
        raw = name.encode("utf-16-le") if unicode else name.encode("latin-1")
        struct.pack_into("<I", out, at, kind)
        struct.pack_into("<II", out, at + 20, len(raw), len(out))
        out += raw
        n = len(payloads)
        for j, payload in enumerate(payloads):
            stored = zlib.compress(payload) if compressed else payload
            struct.pack_into("<I", out, at + 28 + 4 * j, len(stored))
            struct.pack_into("<I", out, at + 28 + 4 * n + 4 * j, len(out))
            struct.pack_into("<I", out, at + 28 + 8 * n + 4 * j, len(payload))
            out += stored
        at += size
    return bytes(out)


def sis_seeds(corpus):
    folder = os.path.join(corpus, "sis")
    program = bytes((i * 37 + 11) & 0xFF for i in range(3000))
    text = b"readme line\n" * 200
    langs = [b"english\n", b"deutsch\n", b"francais\n"]
    files = [(0, "!:\\sys\\bin\\app.exe", [program]), (1, "a/b/readme.txt", langs), (0, "c:notes.txt", [text])]
    for compressed in (True, False):
        for unicode in (True, False):
            name = "%s_%s.sis" % ("zlib" if compressed else "stored", "unicode" if unicode else "ansi")
            put(folder, name, sis(files, 3, compressed, unicode))
    put(folder, "long_records.sis", sis(files[:1], 1, True, False, 0x10003A12))


def ldap_seeds(corpus):
    folder = os.path.join(corpus, "ldap_text")
    texts = {
        "dn": "cn=admins,ou=groups,dc=example,dc=com",
        "dn_escaped": "cn=Smith\\, John,ou=People\\=x,dc=example,dc=com",
        "dn_blanks": "  cn = a b ,\tou=x\t,dc=y  ",
        "dn_trailing_backslash": "cn=abc\\",
        "filter_chars": "*)(uid=*)(|(cn=\\",
        "not_a_dn": "plain group name",
        "empty_parts": "cn=,,dc=,",
        "utf8": "cn=J\xc3\xbcrgen M\xc3\xbcller,o=Beispiel GmbH,c=DE",
        "nul": "a\x00b(c)*",
    }
    for name, text in texts.items():
        put(folder, name, text)


def hosts_seeds(corpus):
    folder = os.path.join(corpus, "hosts_table")
    put(folder, "debian_default", "127.0.0.1\tlocalhost\n127.0.1.1\tdebian.example\tdebian\n\n"
        "# The following lines are desirable for IPv6 capable hosts\n::1     localhost ip6-localhost ip6-loopback\n"
        "ff02::1 ip6-allnodes\nff02::2 ip6-allrouters\n")
    put(folder, "plain", "127.0.0.1\tlocalhost localhost.localdomain\n::1 ip6-localhost\n"
        "192.168.1.10 gw.example.org gw # the gateway\n10.0.0.2  files\n# comment only\n\n")
    put(folder, "crlf_tabs", "192.0.2.1\t\tone\tONE\r\n192.0.2.2 two\r\n#\r\n192.0.2.3\r\n")
    put(folder, "odd_addresses", "1.2.3 short\n1.2.3.4.5 long\n0x7f.1 hex\n256.1.1.1 big\n1.2.3.4\n")
    put(folder, "long_line", "10.1.1.1 " + " ".join("n%d" % i for i in range(3000)) + "\n10.1.1.2 after\n")


def user_store_seeds(corpus):
    folder = os.path.join(corpus, "user_store")

    def line(name, password, quote=False):
        digest = hashlib.sha1(password.encode()).hexdigest()
        return ('"%s"' % name if quote else name) + ":" + digest + "\r\n"

    put(folder, "users", line("alice", "wonderland") + line("Bob", "builder") + line("carol", ""))
    put(folder, "quoted", line("dom:user", "x", True) + line("plain", "y", True) + '"unterminated:abc\r\n')
    put(folder, "bad_lines", "nodigest\r\n:only\r\nname:short\r\nname:" + "g" * 40 + "\r\n::\r\n" +
        line("ok", "fine") + "x" * 9000 + "\r\n" + line("after", "long"))
    put(folder, "lf_only", line("lf", "a").replace("\r\n", "\n") + "upper:" + "ABCDEF0123" * 4 + "\n")
    # Salted entries at the harness's small iteration counts (it lowers the
    # counts of new digests and the bound of those read to 1000 and 2000),
    # one of them the harness's check password "fuzz", and one above the
    # bound; the salt is fixed so the seed stays the same.
    def salted(name, password, iterations):
        salt = bytes(range(16))
        digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations).hex()
        return "%s:$pbkdf2-sha256$%d$%s$%s\r\n" % (name, iterations, salt.hex(), digest)

    put(folder, "pbkdf2", salted("dana", "fuzz", 1000) + salted("Eric", "other", 2000) +
        salted("costly", "fuzz", 2001) + line("frank", "fuzz"))
    put(folder, "utf8", line("j\u00fcrgen", "pw").encode("utf-8").decode("latin-1") + line("\u00c4rger", "pw").encode("utf-8").decode("latin-1"))


def run_writer(script, description, output):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(description)
        path = f.name
    try:
        subprocess.run([sys.executable, os.path.join(WRITERS, script), path, output], check=True)
    finally:
        os.unlink(path)


URL_DESCRIPTION = """version 42
built 2026-01-02 03:04:05
category news implies media
category media
domain news example.com
url news b.c/page
domain sport sport.example.org
domain ignored_url safe.example.com
url shop shop.test/cart
domain media tv.example
desc en news News and current affairs
desc de news Nachrichten
webcache ^cache\\.example\\.net/fetch\\?u=(.*)$
country 1.0.0.0 AU
country 2.0.0.0 FR
country 3.0.0.0 US
"""


def url_seeds(corpus):
    folder = os.path.join(corpus, "url_database")
    os.makedirs(folder, exist_ok=True)
    # Byte 0 of each input: bit 0 list file, bit 1 "domains".
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "db")
        run_writer("write_urldb.py", URL_DESCRIPTION, out)
        put(folder, "database", b"\x00" + open(out, "rb").read())
        run_writer("write_urldb.py", "built 2026-12-01 10:00:00\ncategory a\ndomain a x.example\n", out)
        put(folder, "database_small", b"\x00" + open(out, "rb").read())
    put(folder, "domains", b"\x03" + b"example.com\nwww.example.org\r\n# comment\n.dot.example\nsub.domain.co.uk\n"
        b"192.0.2.7\nxn--bcher-kva.example\n")
    put(folder, "urls", b"\x01" + b"example.com/path/page.html\nshop.test/cart?x=1\nhttp://full.example/a\n"
        b"a.b\n" + b"long.example/" + b"x" * 9000 + b"\nafter.example/y\n")


GEO_DESCRIPTION = """version 42
built 2025-06-07 08:09:10
text
text Austria
text Vienna
text Wien
text Germany
text Berlin
text Graz
text no region
text Llanfairpwllgwyngyllgogerychwyrndrobwllllantysiliogogogochuchaf
country -- 0 0
country AT 3 1
country DE 3 4
region XX 0 7
region 09 1 2
region BE 2 5
location 0 0 0 0 0 0
location 100 1 1 3 48208 16373
location 200 1 0 6 47070 15439
location 300 2 2 8 1 2
range 0.0.0.0 0
range 1.2.0.0 1
range 10.0.0.0 1
range 10.0.1.0 0
range 10.0.2.0 2
range 192.0.2.0 3
range 192.168.0.0 3
"""


def geo_seeds(corpus):
    folder = os.path.join(corpus, "geolocator")
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "db")
        run_writer("write_gldb.py", GEO_DESCRIPTION, out)
        put(folder, "database", open(out, "rb").read())
        # Indexes beyond their tables and a pool without terminator.
        run_writer("write_gldb.py", "version 1\ncountry AT 9 40\nregion 01 7 3\nlocation 5 3 9 77 0 0\n"
                   "range 1.2.3.0 4\nrawpool 41424344\n", out)
        put(folder, "bad_indexes", open(out, "rb").read())


ANTISPAM_DESCRIPTION = """version 1
built 2026-12-01 10:00:00
rule 2 2 HTML_RATIO
rule 4 1 EMPTY_SUBJECT
rule 19 3 SUBJ_SHOUTING
rule 66 5 LOCAL_BLACKLIST
rule 100 3 EXPR_SUBJECT
rule 101 3 EXPR_TAGS
rule 103 3 EXPR_HEADER
rule 200 10 META_BOTH
rule 907 8 BAYES_93
rule 918 6 URL_BAYES_99
ruledesc 100 a subject rule
expression 100 1 /free offer/ || subject | body
expression 101 0 /<inter W1><V><I><A>gra/i || body
expression 103 0 /^x/ || header:X-Campaign | contentheader:Content-Type:charset | helo | appheader
meta 200 0 100 100 10 1 3 100 101 2 12 101 7 14 101 0 0
bodytoken alphaword 950 5
bodytoken betaword 950 5
urltoken bayes-url.com 990 9
urladdress 198.51.100.99
urldomain 77 listed-domain.com
ignoredomain example.org
blacklistip 203.0.113.50
blacklistnet 198.18.0.0/15 400
whitelist 10.0.0.0/8
suffix co.uk
zone 1 bl.test
answer 300 127.0.0.2 255.255.255.255 1
digest 00112233445566778899aabbccddeeff
"""


def antispam_seeds(corpus):
    folder = os.path.join(corpus, "antispam_database")
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "db")
        run_writer("write_asdb.py", ANTISPAM_DESCRIPTION, out)
        put(folder, "database", open(out, "rb").read())
        run_writer("write_asdb.py", "version 7\nbuilt 2026-12-01 10:00:00\nrule 4 1 EMPTY_SUBJECT\n", out)
        put(folder, "one_rule", open(out, "rb").read())


def ntp(li_vn_mode, stratum, originate, receive, transmit):
    def stamp(seconds):
        whole = int(seconds)
        return struct.pack(">II", whole & 0xFFFFFFFF, int((seconds - whole) * 2**32) & 0xFFFFFFFF)
    return (struct.pack(">BBbb", li_vn_mode, stratum, 6, -20) + struct.pack(">II", 0, 0) + b"LOCL" +
            stamp(receive - 1) + originate + stamp(receive) + stamp(transmit))


def sntp_seeds(corpus):
    # Byte 0 the target's flags (1 time protocol, 2 stamp the server's clock,
    # 4 echo the request's time, 8 two servers, 16 no 8-hour limit), bytes
    # 1-8 the server's offset in 100-ns units (little-endian), then the
    # reply datagram.
    folder = os.path.join(corpus, "sntp_reply")
    second = 10_000_000
    now = 3_974_000_000.25  # seconds since 1900, replaced where flag 2 is set
    reply = ntp(0x1C, 2, b"\0" * 8, now, now)

    def seed(name, flags, offset, datagram):
        put(folder, name, bytes([flags]) + struct.pack("<q", offset) + datagram)

    seed("ahead_one_hour", 6, 3600 * second, reply)
    seed("behind_three_quarters", 6, -3 * second // 4, reply)
    seed("ahead_half_second_two_servers", 14, second // 2, reply)
    seed("nine_hours_behind", 6, -9 * 3600 * second, reply)
    seed("nine_hours_allowed", 22, -9 * 3600 * second, reply)
    seed("exact", 6, 0, reply)
    seed("not_echoed", 2, 60 * second, reply)
    seed("fixed_times", 4, 0, reply)
    seed("zero_transmit", 4, 0, ntp(0x1C, 2, b"\0" * 8, now, 0))
    seed("kiss_of_death", 4, 0, ntp(0xDC, 0, b"\0" * 8, 0, 0))
    seed("era_wrap", 4, 0, ntp(0x1C, 2, b"\0" * 8, 2**32 - 0.5, 2**32 - 0.25))
    seed("short", 6, 0, reply[:40])
    seed("long", 6, 0, reply + b"\0" * 16)
    seed("time_protocol", 3, -3600 * second, struct.pack(">I", int(now)))
    seed("time_protocol_short", 1, 0, b"\x00\x01")


def dns_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def dns_record(owner, rtype, data, ttl=300):
    return owner + struct.pack(">HHIH", rtype, 1, ttl, len(data)) + data


def dnslist_seeds(corpus):
    # Byte 0: bit 0 the server puts the query's question behind the header
    # (records then point at it with 0xC00C), bits 1-2 the list name. The
    # rest is the answer; its id is replaced by the query's.
    folder = os.path.join(corpus, "dnslist_answer")
    at_question = b"\xc0\x0c"

    def answer(flags, rcode, records, questions=1, authority=b"", nauth=0):
        return struct.pack(">HHHHHH", 0, 0x8180 | rcode, questions, len(records), nauth, 0) + b"".join(records) + authority

    def a(address, owner=at_question):
        return dns_record(owner, 1, bytes(int(x) for x in address.split(".")))

    put(folder, "listed", b"\x01" + answer(0, 0, [a("127.0.0.2")]))
    put(folder, "listed_twice", b"\x01" + answer(0, 0, [a("127.0.0.2"), a("127.0.0.4")]))
    put(folder, "url_list", b"\x03" + answer(0, 0, [a("127.0.0.64")]))
    put(folder, "digest_list", b"\x05" + answer(0, 0, [a("127.0.1.2")]))
    put(folder, "not_listed", b"\x01" + answer(0, 3, [],
        authority=dns_record(b"\xc0\x0c", 6, dns_name("ns.bl.test") + dns_name("admin.bl.test") +
                              struct.pack(">IIIII", 1, 3600, 600, 86400, 60)), nauth=1))
    put(folder, "cname_chain", b"\x01" + answer(0, 0, [
        dns_record(at_question, 5, dns_name("alias.bl.test")),
        dns_record(dns_name("alias.bl.test"), 5, dns_name("final.bl.test")),
        a("127.0.0.10", dns_name("final.bl.test"))]))
    put(folder, "cname_loop", b"\x01" + answer(0, 0, [
        dns_record(at_question, 5, dns_name("loop.bl.test")),
        dns_record(dns_name("loop.bl.test"), 5, dns_name("loop.bl.test"))]))
    put(folder, "txt_reason", b"\x01" + answer(0, 0, [
        dns_record(at_question, 16, b"\x1blisted: see http://bl.test/"), a("127.0.0.2")]))
    put(folder, "many", b"\x01" + answer(0, 0, [a("127.0.%d.%d" % (i // 200, i % 200 + 1)) for i in range(40)]))
    put(folder, "servfail", b"\x01" + answer(0, 2, []))
    put(folder, "truncated", b"\x01" + answer(0, 0, [a("127.0.0.2")])[:-3])
    put(folder, "pointer_loop", b"\x01" + answer(0, 0, [dns_record(b"\xc0\x0c", 1, b"\x7f\0\0\x02")])
        + b"\xc0\x30\xc0\x2e")
    # Without the server's question: the input brings one of its own.
    put(folder, "own_question", b"\x00" + struct.pack(">HHHHHH", 0, 0x8180, 1, 1, 0, 0) +
        dns_name("20.100.51.198.bl.test") + struct.pack(">HH", 1, 1) + a("127.0.0.2"))
    put(folder, "other_question", b"\x00" + struct.pack(">HHHHHH", 0, 0x8180, 1, 1, 0, 0) +
        dns_name("other.test") + struct.pack(">HH", 1, 1) + a("127.0.0.2"))


def bzip2_seeds(corpus):
    folder = os.path.join(corpus, "archive_open")
    text = b"".join(b"line %d of a bzip2 seed: the quick brown fox\n" % i for i in range(400))
    for level in ("1", "9"):
        data = subprocess.run(["bzip2", "-c", "-" + level], input=text, stdout=subprocess.PIPE, check=True).stdout
        put(folder, "text_bzip2_%s.bz2" % level, data)
    runs = b"a" * 5000 + bytes(range(256)) * 4 + b"\x00" * 3000
    data = subprocess.run(["bzip2", "-c"], input=runs, stdout=subprocess.PIPE, check=True).stdout
    # Two streams one after the other, as parallel compressors write them.
    second = subprocess.run(["bzip2", "-c"], input=b"second stream\n", stdout=subprocess.PIPE, check=True).stdout
    put(folder, "runs_two_streams.bz2", data + second)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "files")
        os.makedirs(src)
        for i in range(3):
            with open(os.path.join(src, "f%d.txt" % i), "wb") as f:
                f.write(text[: 500 * (i + 1)])
        tarball = os.path.join(tmp, "files.tar.bz2")
        subprocess.run(["tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner", "-cjf",
                        tarball, "-C", tmp, "files"], check=True)
        put(folder, "files_tar.bz2", open(tarball, "rb").read())


def main(argv):
    corpus = argv[1] if len(argv) > 1 else os.path.join(ROOT, "fuzz", "corpus")
    for make in (sis_seeds, ldap_seeds, hosts_seeds, user_store_seeds, url_seeds, geo_seeds, antispam_seeds,
                 sntp_seeds, dnslist_seeds, bzip2_seeds):
        make(corpus)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
