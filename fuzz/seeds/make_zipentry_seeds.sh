#!/bin/sh
# Writes seed ZIP files for the zipentry target with real tools: Python's
# zipfile (every method it has, data descriptors, ZIP64), zip (traditional
# encryption, streamed entries, bzip2, every deflate level) and 7z (Deflate64,
# bzip2, LZMA, AES-128/256, ZipCrypto, streamed ZIP64 entries). Imploded and
# shrunk entries, which no installed tool writes, are the raw entries the
# tests' encoders made (CORPUS/entry_implode*, entry_shrink) put into ZIP
# files. Usage: make_zipentry_seeds.sh OUTDIR [CORPUS]
set -eu
out=$(realpath "$1")
corpus=$(realpath "${2:-$(dirname "$0")/../corpus/zipentry}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - <<'PY'
import random
random.seed(7)
words = b"mail scan gateway filter virus quarantine header body part ".split()
text = b" ".join(random.choice(words) for _ in range(300)) + b"\n"
binary = bytes(random.getrandbits(8) for _ in range(200)) + bytes(300)
open("text.txt", "wb").write(text)
open("data.bin", "wb").write(binary)
open("empty.txt", "wb").write(b"")
PY
python3 - <<'PY'
import io, zipfile
files = {"text.txt": open("text.txt", "rb").read(), "data.bin": open("data.bin", "rb").read()}
methods = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED,
           "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}
class Unseekable(io.RawIOBase):
    def __init__(self): self.buf = bytearray()
    def writable(self): return True
    def write(self, b): self.buf += b; return len(b)
for name, m in methods.items():
    with zipfile.ZipFile("py_%s.zip" % name, "w", m) as z:
        for n, d in files.items(): z.writestr(n, d)
    # Written to a stream that cannot seek: sizes go to data descriptors.
    s = Unseekable()
    with zipfile.ZipFile(s, "w", m) as z:
        with z.open("text.txt", "w") as f: f.write(files["text.txt"])
    open("py_%s_descriptor.zip" % name, "wb").write(bytes(s.buf))
    with zipfile.ZipFile("py_%s_zip64.zip" % name, "w", m) as z:
        with z.open("data.bin", "w", force_zip64=True) as f: f.write(files["data.bin"])
with zipfile.ZipFile("py_mixed.zip", "w") as z:
    z.writestr("empty.txt", b"")
    for name, m in methods.items(): z.writestr("t.%s" % name, files["text.txt"][:400], compress_type=m)
PY
zip -q -P secret zip_traditional.zip text.txt data.bin
zip -q -P secret - text.txt > zip_traditional_stream.zip
zip -q - data.bin empty.txt > zip_stream.zip
zip -q -fz zip_zip64.zip text.txt
zip -q -0 zip_stored.zip data.bin
7z a -bd -tzip -mm=Deflate64 7z_deflate64.zip text.txt data.bin >/dev/null
7z a -bd -tzip -mm=BZip2 7z_bzip2.zip text.txt >/dev/null
7z a -bd -tzip -mm=LZMA 7z_lzma.zip text.txt data.bin >/dev/null
7z a -bd -tzip -mm=PPMd 7z_ppmd.zip text.txt >/dev/null
7z a -bd -tzip -psecret -mem=AES256 7z_aes256.zip text.txt data.bin >/dev/null
7z a -bd -tzip -psecret -mem=AES128 -mm=Deflate64 7z_aes128_deflate64.zip text.txt >/dev/null
7z a -bd -tzip -psecret -mem=AES192 -mm=Copy 7z_aes192_stored.zip data.bin >/dev/null
7z a -bd -tzip -psecret -mem=ZipCrypto -mm=BZip2 7z_zipcrypto_bzip2.zip text.txt >/dev/null
7z a -bd -tzip -pwrong -mem=AES256 7z_aes256_wrong.zip data.bin >/dev/null
zip -q -1 zip_fast.zip text.txt
zip -q -9 zip_best.zip text.txt data.bin
printf 'short line\n' > tiny.txt
zip -q zip_tiny.zip tiny.txt
zip -q -Z bzip2 zip_bzip2.zip text.txt
mkdir -p dir && cp tiny.txt dir/
echo "archive comment" | zip -q -z zip_dir_comment.zip dir dir/tiny.txt
7z a -bd -tzip -mm=Deflate -mx=9 7z_deflate9.zip text.txt data.bin >/dev/null
7z a -bd -tzip -mm=Deflate -mx=1 7z_deflate1.zip text.txt >/dev/null
7z a -bd -tzip -si 7z_stream.zip < text.txt >/dev/null
7z a -bd -tzip -si -psecret -mem=AES128 7z_stream_aes.zip < data.bin >/dev/null
python3 - "$corpus" <<'PY'
import io, struct, sys, zipfile, zlib
corpus = sys.argv[1]
text = open("text.txt", "rb").read()
class Unseekable(io.RawIOBase):
    def __init__(self): self.buf = bytearray()
    def writable(self): return True
    def write(self, b): self.buf += b; return len(b)
# ZIP64 sizes in the data descriptor.
s = Unseekable()
with zipfile.ZipFile(s, "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("text.txt", "w", force_zip64=True) as f: f.write(text)
open("py_zip64_descriptor.zip", "wb").write(bytes(s.buf))
# A WinZip AES field behind another extra field (7z puts it first).
data = open("7z_aes256.zip", "rb").read()
name_len, extra_len = struct.unpack_from("<HH", data, 26)
pad = struct.pack("<HH", 0xCAFE, 4) + b"pad!"
local = bytearray(data[:30]) + data[30:30 + name_len] + pad + data[30 + name_len:]
struct.pack_into("<H", local, 28, extra_len + len(pad))
open("7z_aes256_second_field.zip", "wb").write(bytes(local))
# Raw entries of the tests' encoders: first byte the explode flags, then the
# data; the sizes and CRCs are what they decode to (unzip agrees).
def entry(name, method, flags, payload, size, crc):
    header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, flags, method, 0, 0x21, crc, len(payload), size, len(name), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 10, 10, flags, method, 0, 0x21, crc, len(payload), size,
                          len(name), 0, 0, 0, 0, 0, 0)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, 46 + len(name), 30 + len(name) + len(payload), 0)
    return header + name + payload + central + name + end
sizes = {"entry_implode0": (6, 3400, 0xF3C3732F), "entry_implode2": (6, 3400, 0xF3C3732F),
         "entry_shrink": (1, 5300, 0xFEA602FD)}
for raw, (method, size, crc) in sizes.items():
    blob = open("%s/%s" % (corpus, raw), "rb").read()
    flags = (blob[0] >> 5) & 6
    open("%s.zip" % raw, "wb").write(entry(b"entry.bin", method, flags, blob[1:], size, crc))
PY
# unzip explodes and unshrinks: the wrapped entries must test clean.
for f in entry_*.zip; do unzip -tqq "$f"; done
cp ./*.zip "$out"/
