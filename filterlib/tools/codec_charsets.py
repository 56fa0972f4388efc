#!/usr/bin/env python3
"""Character-set tables that glibc's iconv has no converter for, taken from
the codecs of Python's standard library and, where Perl's Encode module is
installed, from its mapping tables.

Usage: codec_charsets.py OUTPUT [-v]

Writes a single-byte set as one line: its name, then 256 code units in hex,
FFFE for a byte that is no character. A double-byte set gets one line per
first byte that starts characters: the name, "@" and that byte in hex, then
the row of code units by second byte (128 for a 94x94 set, whose bytes lie
below 0x80, else 256). A set whose source is missing here is left out
(named on stderr with -v); the build then goes on without it.
"""
import codecs
import subprocess
import sys

# Registry name -> Python codec.
PYTHON_CODECS = {
    "cp1006": "cp1006",
    "mac-croatian": "mac_croatian",
    "mac-greek": "mac_greek",
    "mac-romania": "mac_romanian",
    "mac-turkish": "mac_turkish",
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

NO_CHAR = 0xFFFE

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
    table = []
    for b in range(256):
        try:
            text = bytes([b]).decode(codec)
        except UnicodeDecodeError:
            table.append(NO_CHAR)
            continue
        table.append(ord(text) if len(text) == 1 and ord(text) < NO_CHAR else NO_CHAR)
    return table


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
    for name, codec in PYTHON_CODECS.items():
        try:
            codecs.lookup(codec)
        except LookupError:
            if verbose:
                sys.stderr.write("codec_charsets: no Python codec for %s\n" % name)
            continue
        lines.append((name, python_table(codec)))
    for name, encoding in PERL_ENCODINGS.items():
        table = perl_table(encoding)
        if table is None:
            if verbose:
                sys.stderr.write("codec_charsets: no Perl encoding for %s\n" % name)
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
    with open(sys.argv[1] + ".tmp", "w") as out:
        for name, table in lines:
            out.write(name + " " + " ".join("%04X" % unit for unit in table) + "\n")
    import os
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
