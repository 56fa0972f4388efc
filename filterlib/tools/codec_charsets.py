#!/usr/bin/env python3
"""Character-set tables that glibc's iconv has no converter for, taken from
the codecs of Python's standard library, the character maps of the C
library's locale sources (/usr/share/i18n/charmaps, Debian's "locales"
package), the Unihan database's CNS 11643-1986 mappings (Debian's
"unicode-data" package) and, where Perl's Encode module is installed, its
mapping tables.

Usage: codec_charsets.py OUTPUT [-v]

Writes a single-byte set as one line: its name, then 256 code units in hex,
FFFE for a byte that is no character. A double-byte set gets one line per
first byte that starts characters: the name, "@" and that byte in hex, then
the row of code units by second byte (128 for a 94x94 set, whose bytes lie
below 0x80, else 256). A set that covers only part of its characters gets
a line "#covers NAME" followed by what it covers, which gencharsets -v
repeats. A set whose source is missing here is left out (named on stderr
with -v); the build then goes on without it.
"""
import bz2
import codecs
import gzip
import os
import re
import subprocess
import sys

# Registry name -> Python codec. Microsoft's numbers 10006 and 10081 name
# Apple's Mac Greek and Mac Turkish (ICU maps them as the same tables).
PYTHON_CODECS = {
    "cp1006": "cp1006",
    "cp10006": "mac_greek",
    "cp10081": "mac_turkish",
    "mac-croatian": "mac_croatian",
    "mac-greek": "mac_greek",
    "mac-romania": "mac_romanian",
    "mac-turkish": "mac_turkish",
}

# Registry name -> character map of the locale sources. Only the one-byte
# sequences count: a byte that merely starts longer ones (the non-spacing
# accents of the videotex sets) is no character of its own.
CHARMAP_DIR = "/usr/share/i18n/charmaps"
CHARMAPS = {
    "iso-ir-2": "ISO_646.IRV",
    "iso-ir-8-2": "NATS-SEFI-ADD",
    "iso-ir-9-2": "NATS-DANO-ADD",
    "iso-ir-13": "JIS_C6220-1969-JP",
    "iso-ir-47": "BS_VIEWDATA",
    "iso-ir-70": "VIDEOTEX-SUPPL",
    "iso-ir-91": "JIS_C6229-1984-A",
    "iso-ir-93": "JIS_C6229-1984-B-ADD",
    "iso-ir-94": "JIS_C6229-1984-HAND",
    "iso-ir-95": "JIS_C6229-1984-HAND-ADD",
    "iso-ir-96": "JIS_C6229-1984-KANA",
    "iso-ir-102": "T.61-7BIT",
    "iso-ir-123": "CSA_Z243.4-1985-GR",
    "iso-ir-128": "T.101-G2",
    "iso-ir-142": "ISO_6937-2-ADD",
    "iso-ir-146": "JUS_I.B1.003-SERB",
    "iso-ir-147": "JUS_I.B1.003-MAC",
    "iso-ir-152": "ISO_6937-2-25",
    "iso-ir-154": "ISO_8859-SUPP",
    "iso-ir-158": "SAMI",
}

# Registry name -> Perl Encode name.
PERL_ENCODINGS = {
    "adobe-stdenc": "AdobeStandardEncoding",
    "adobe-symbol": "AdobeSymbol",
    "adobe-zdingbats": "AdobeZdingbat",
    "mac-dingbats": "MacDingbats",
    "mac-thai": "MacThai",
}

# Double-byte sets: registry name -> Perl Encode name and the number of
# first and second byte values (128 for a 94x94 set read in its 7-bit form).
PERL_DOUBLE_BYTE = {
    "gb12345": ("gb12345-raw", 128),
    "mac-japan": ("MacJapanese", 256),
}

# Plane 14 of CNS 11643-1986 exists only as the Unihan database's kCNS1986
# values "E-xxxx" (plane E, the two 7-bit bytes in hex); Unicode maps the
# Han characters of the plane, not the whole plane.
UNIHAN_MAPPINGS = "/usr/share/unicode/Unihan_OtherMappings.txt.bz2"
UNIHAN_PLANES = {
    "cns11643-plane14": "E",
}

NO_CHAR = 0xFFFE
UCS_NAME = re.compile(r"<U([0-9A-Fa-f]{4,8})>")
BYTE = re.compile(r"/x[0-9A-Fa-f]{2}")

PERL_TABLE = r'''
use Encode;
for my $b (0 .. 255) {
    my $byte = chr($b);
    my $s = eval { Encode::decode($ARGV[0], $byte, Encode::FB_CROAK) };
    print defined($s) && length($s) == 1 && ord($s) < 0xFFFE ? sprintf("%04X ", ord($s)) : "FFFE ";
}
'''

# Rows of a double-byte set: a byte that is no character on its own but
# starts at least one two-byte character has a row; a sequence that decodes
# to anything but one character (Apple's sets map some to several) is none.
PERL_ROWS = r'''
use Encode;
my ($encoding, $span) = @ARGV;
sub unit {
    my $s = eval { Encode::decode($encoding, $_[0], Encode::FB_CROAK) };
    return defined($s) && length($s) == 1 && ord($s) < 0xFFFE ? ord($s) : 0xFFFE;
}
for my $first (0 .. $span - 1) {
    next if unit(chr($first)) != 0xFFFE;
    my @row = map { unit(chr($first) . chr($_)) } 0 .. $span - 1;
    next unless grep { $_ != 0xFFFE } @row;
    printf("%02X %s\n", $first, join(" ", map { sprintf("%04X", $_) } @row));
}
'''


def python_table(codec):
    """The 256 entries of a Python codec; None when it is missing."""
    try:
        codecs.lookup(codec)
    except LookupError:
        return None
    table = []
    for b in range(256):
        try:
            text = bytes([b]).decode(codec)
        except UnicodeDecodeError:
            table.append(NO_CHAR)
            continue
        table.append(ord(text) if len(text) == 1 and ord(text) < NO_CHAR else NO_CHAR)
    return table


def charmap_table(name):
    """The 256 entries of a character map (the first mapping of a byte
    counts); None when the map is missing."""
    try:
        with gzip.open(os.path.join(CHARMAP_DIR, name + ".gz"), "rt", encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    table = [NO_CHAR] * 256
    seen = set()
    inside = False
    for line in lines:
        words = line.split()
        if not words:
            continue
        if words[0] == "CHARMAP":
            inside = True
            continue
        if words[0] == "END" or not inside:
            inside = inside and words[0] != "END"
            continue
        # "<Uxxxx> /xNN name" or "<mnemonic> /xNN <Uxxxx> name".
        code = UCS_NAME.fullmatch(words[0]) or (len(words) > 2 and UCS_NAME.fullmatch(words[2]))
        if len(words) < 2 or not code or not BYTE.fullmatch(words[1]):
            continue
        byte = int(words[1][2:], 16)
        unit = int(code.group(1), 16)
        if byte not in seen:
            seen.add(byte)
            table[byte] = unit if unit < NO_CHAR else NO_CHAR
    return table if seen else None


def unihan_rows(plane):
    """The rows of a CNS 11643-1986 plane by first byte, from the kCNS1986
    values of the Unihan database, and the count of characters; None when
    the file is missing or maps nothing of the plane."""
    try:
        with bz2.open(UNIHAN_MAPPINGS, "rt", encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    rows = {}
    count = 0
    for line in lines:
        fields = line.split("\t")
        if len(fields) != 3 or fields[1] != "kCNS1986" or not fields[0].startswith("U+"):
            continue
        code = int(fields[0][2:], 16)
        for value in fields[2].split():
            where, _, position = value.partition("-")
            if where != plane or len(position) != 4 or code >= NO_CHAR:
                continue
            first, second = int(position[:2], 16), int(position[2:], 16)
            if not (0x21 <= first <= 0x7E and 0x21 <= second <= 0x7E):
                continue
            row = rows.setdefault(first, [NO_CHAR] * 128)
            if row[second] == NO_CHAR:
                row[second] = code
                count += 1
    return (rows, count) if rows else None


def perl_table(encoding):
    try:
        done = subprocess.run(["perl", "-e", PERL_TABLE, encoding], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    units = done.stdout.split()
    if done.returncode != 0 or len(units) != 256:
        return None
    return [int(u, 16) for u in units]


def perl_rows(encoding, span):
    """The rows of a double-byte set by first byte; None when Perl or the
    encoding is missing."""
    try:
        done = subprocess.run(["perl", "-e", PERL_ROWS, encoding, str(span)], capture_output=True, text=True,
                              timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return None
    rows = {}
    for line in done.stdout.splitlines():
        words = line.split()
        if len(words) != span + 1:
            return None
        rows[int(words[0], 16)] = [int(u, 16) for u in words[1:]]
    return rows if done.returncode == 0 and rows else None


def main():
    if len(sys.argv) not in (2, 3):
        sys.stderr.write("usage: codec_charsets.py OUTPUT [-v]\n")
        return 2
    verbose = sys.argv[2:] == ["-v"]
    lines = []
    sources = (
        (PYTHON_CODECS, python_table, "no Python codec"),
        (CHARMAPS, charmap_table, "no character map"),
        (PERL_ENCODINGS, perl_table, "no Perl encoding"),
    )
    for sets, read, missing in sources:
        for name, source in sets.items():
            table = read(source)
            if table is None:
                if verbose:
                    sys.stderr.write("codec_charsets: %s for %s\n" % (missing, name))
                continue
            lines.append((name, table))
    for name, (encoding, span) in PERL_DOUBLE_BYTE.items():
        rows = perl_rows(encoding, span)
        if rows is None:
            if verbose:
                sys.stderr.write("codec_charsets: no Perl encoding for %s\n" % name)
            continue
        for first, row in sorted(rows.items()):
            lines.append(("%s@%02X" % (name, first), row))
    covers = []
    for name, plane in UNIHAN_PLANES.items():
        found = unihan_rows(plane)
        if found is None:
            if verbose:
                sys.stderr.write("codec_charsets: no Unihan kCNS1986 mappings for %s\n" % name)
            continue
        rows, count = found
        for first, row in sorted(rows.items()):
            lines.append(("%s@%02X" % (name, first), row))
        covers.append((name, "the %d characters that Unicode maps to it (Unihan kCNS1986), not the whole plane"
                       % count))
    with open(sys.argv[1] + ".tmp", "w") as out:
        for name, text in covers:
            out.write("#covers %s %s\n" % (name, text))
        for name, table in lines:
            out.write(name + " " + " ".join("%04X" % unit for unit in table) + "\n")
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
