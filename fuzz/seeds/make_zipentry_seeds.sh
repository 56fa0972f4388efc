#!/bin/sh
# Writes seed ZIP files for the zipentry target with real tools: Python's
# zipfile (every method it has, data descriptors, ZIP64), zip (traditional
# encryption, streamed entries) and 7z (Deflate64, bzip2, LZMA, AES-128/256,
# ZipCrypto). Usage: make_zipentry_seeds.sh OUTDIR
set -eu
out=$(realpath "$1")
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
cp ./*.zip "$out"/
