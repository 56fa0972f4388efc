#!/usr/bin/env python3
"""Seed corpora of the configuration and response-text targets.

config_access: the shipped configuration file, and every access section
that the access-rule tests build (the raw strings of tests/access/*.cpp),
wrapped as a configuration's "access" section.
response_texts: the built-in response pages and string table, changed the
way an administrator brands them, in the target's "--next--" layout (byte 0
names the first file: the page kinds in order, then strings.ini).

usage: make_access_seeds.py [corpus folder]   (default: fuzz/corpus beside)
"""
import glob
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KINDS = ["urlcategory", "destcountry", "destcontinent", "generic", "nouser", "urlblocked", "nourlfilter",
         "fileblocked", "infected", "networkerror", "404", "ftp", "lockpage", "transferlimit", "dc_form",
         "dc_mail", "dc_noconfirm"]


def put(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def config_seeds(corpus):
    folder = os.path.join(corpus, "config_access")
    with open(os.path.join(ROOT, "config", "vigilox.conf"), "rb") as f:
        put(folder, "vigilox_conf", f.read())
    seen = set()
    for path in sorted(glob.glob(os.path.join(ROOT, "tests", "access", "*.cpp"))):
        with open(path, encoding="utf-8") as f:
            source = f.read()
        for number, match in enumerate(re.finditer(r'R"\((.*?)\)"', source, re.S)):
            text = match.group(1)
            if "<" not in text or text in seen:
                continue
            seen.add(text)
            whole = text if "<ACCESS>" in text else "<ACCESS>\n" + text + "</ACCESS>\n"
            name = "%s_%d" % (os.path.basename(path)[:-4], number)
            put(folder, name, whole.encode("utf-8"))


def response_seeds(corpus):
    folder = os.path.join(corpus, "response_texts")
    messages = os.path.join(ROOT, "access", "messages")

    def read(name):
        with open(os.path.join(messages, name), "rb") as f:
            return f.read()

    strings = len(KINDS)
    for index, kind in enumerate(KINDS):
        page = read(kind + ".html").replace(b"</body>", b"<p>Brand %client_ip% %user%</p></body>")
        put(folder, "brand_" + kind, bytes([index]) + page)
    put(folder, "brand_strings", bytes([strings]) + read("strings.ini") + b"VSCAN_FOUND Ein Virus\n")
    # Every page and the table in one folder, the way a brand copies them.
    allfiles = b"--next--\n".join(read(k + ".html") for k in KINDS) + b"--next--\n" + read("strings.ini")
    put(folder, "brand_all", b"\x00" + allfiles)
    put(folder, "broken_page_and_table", bytes([5]) + b"no status line\n%unclosed\n--next--\n"
        b"HTTP/1.1 200 OK\n\n%if%x\n--next--\n" + b"<unclosed\n[\n")
    put(folder, "empty_table", bytes([strings]) + b"")


def main(argv):
    corpus = argv[1] if len(argv) > 1 else os.path.join(ROOT, "fuzz", "corpus")
    config_seeds(corpus)
    response_seeds(corpus)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
