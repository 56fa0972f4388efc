#!/usr/bin/env python3
"""Cross-check of the mail parser and writer against python's email package.

gen DIR COUNT SEED   writes DIR/<n>.eml (mails built with the email package:
                     nested multiparts, quoted-printable, base64, uuencode,
                     BinHex, message/rfc822, multipart/signed) and, for mails
                     without MIME that carry uuencoded or yEnc blocks,
                     DIR/<n>.json with the attachments they must yield.
check DIR COUNT      compares every DIR/<n>.eml with DIR/<n>.out (the mail as
                     our writer wrote it back): same part tree, equal decoded
                     payloads, and the signed part byte for byte. Prints OK
                     or one line per difference; exits 1 on a difference.
"""
import base64
import binascii
import email
import email.policy
import json
import os
import random
import sys
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

HQX_ALPHABET = b"!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr"
HQX_INTRO = "(This file must be converted with BinHex 4.0)"


def crc16(data, crc=0):
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def hqx_encode(name, data):
    nm = name.encode()
    header = bytes([len(nm)]) + nm + b"\0" + b"TEXTttxt" + b"\0\0" + len(data).to_bytes(4, "big") + b"\0\0\0\0"
    raw = header + crc16(header + b"\0\0").to_bytes(2, "big")
    raw += data + crc16(data + b"\0\0").to_bytes(2, "big")
    raw += crc16(b"\0\0").to_bytes(2, "big")
    rle = raw.replace(b"\x90", b"\x90\x00")
    bits, nbits, out = 0, 0, bytearray()
    for b in rle:
        bits = (bits << 8) | b
        nbits += 8
        while nbits >= 6:
            nbits -= 6
            out.append(HQX_ALPHABET[(bits >> nbits) & 63])
    if nbits:
        out.append(HQX_ALPHABET[(bits << (6 - nbits)) & 63])
    text = ":" + out.decode() + ":"
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return HQX_INTRO + "\r\n" + "\r\n".join(lines) + "\r\n"


def hqx_decode(text):
    s = text.decode("latin-1")
    s = s[s.index(HQX_INTRO) + len(HQX_INTRO):]
    s = s[s.index(":") + 1:]
    s = s[:s.index(":")]
    bits, nbits, raw = 0, 0, bytearray()
    for ch in s:
        if ch in "\r\n \t":
            continue
        bits = (bits << 6) | HQX_ALPHABET.index(ch.encode())
        nbits += 6
        if nbits >= 8:
            nbits -= 8
            raw.append((bits >> nbits) & 0xFF)
    out, i = bytearray(), 0
    while i < len(raw):
        if raw[i] == 0x90 and i + 1 < len(raw):
            count = raw[i + 1]
            if count == 0:
                out.append(0x90)
            else:
                out.extend(out[-1:] * (count - 1))
            i += 2
        else:
            out.append(raw[i])
            i += 1
    n = out[0]
    dlen = int.from_bytes(out[1 + n + 1 + 10:1 + n + 1 + 14], "big")
    start = 1 + n + 1 + 18 + 2
    return bytes(out[start:start + dlen])


def uu_block(name, data):
    lines = ["begin 644 " + name]
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i:i + 45], backtick=True).decode().rstrip("\n"))
    lines += ["`", "end"]
    return "\r\n".join(lines) + "\r\n"


def yenc_block(name, data):
    out, line = [], bytearray()
    for b in data:
        c = (b + 42) % 256
        if c in (0, 10, 13, 61) or (c == 46 and not line):
            line += b"=" + bytes([(c + 64) % 256])
        else:
            line.append(c)
        if len(line) >= 128:
            out.append(bytes(line))
            line = bytearray()
    if line:
        out.append(bytes(line))
    body = b"\r\n".join(out).decode("latin-1")
    return "=ybegin line=128 size=%d name=%s\r\n%s\r\n=yend size=%d\r\n" % (len(data), name, body, len(data))


WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda".split()


def text_body(rng):
    lines = []
    for _ in range(rng.randint(1, 12)):
        words = [rng.choice(WORDS) for _ in range(rng.randint(0, 30))]
        line = " ".join(words)
        if rng.random() < 0.2:
            line += " caf\u00e9 \u00fcber na\u00efve \u20ac"
        if rng.random() < 0.1:
            line += "   "
        if rng.random() < 0.1:
            line = "From " + line
        if rng.random() < 0.05:
            line = "." + line
        lines.append(line)
    return "\n".join(lines) + ("\n" if rng.random() < 0.7 else "")


def leaf(rng, depth):
    kind = rng.choice(["qp", "b64text", "7bit", "binary", "uu", "binhex", "rfc822", "html"])
    if kind == "qp":
        return MIMEText(text_body(rng), "plain", "utf-8") if rng.random() < 0.5 else qp_text(rng)
    if kind == "b64text":
        part = MIMEText(text_body(rng), "plain", "utf-8")
        return part
    if kind == "7bit":
        return MIMEText(text_body(rng).encode("ascii", "replace").decode(), "plain", "us-ascii")
    if kind == "html":
        return MIMEText("<html><body><p>" + text_body(rng) + "</p></body></html>", "html", "utf-8")
    data = rng.randbytes(rng.randint(0, 3000))
    name = "file%d.bin" % rng.randint(1, 999)
    if kind == "binary":
        part = MIMEApplication(data)
        part.add_header("Content-Disposition", "attachment", filename=name)
        return part
    if kind == "uu":
        part = MIMEBase("application", "octet-stream", name=name)
        part["Content-Transfer-Encoding"] = "x-uuencode"
        part.set_payload(uu_block(name, data))
        return part
    if kind == "binhex":
        part = MIMEBase("application", "mac-binhex40", name=name)
        part["Content-Transfer-Encoding"] = "7bit"
        part.set_payload(hqx_encode(name, data))
        return part
    inner = build_mail(rng, depth + 1) if depth < 2 else simple_mail(rng)
    return MIMEMessage(inner)


def qp_text(rng):
    part = MIMEText("", "plain", "utf-8")
    del part["Content-Transfer-Encoding"]
    part["Content-Transfer-Encoding"] = "quoted-printable"
    raw = text_body(rng).replace("\n", "\r\n").encode("utf-8")
    part.set_payload(binascii.b2a_qp(raw, quotetabs=False, istext=False).decode())
    return part


def simple_mail(rng):
    msg = MIMEText(text_body(rng), "plain", "utf-8")
    msg["Subject"] = "inner %d" % rng.randint(0, 99)
    return msg


def tree(rng, depth):
    if depth >= 3 or rng.random() < 0.35:
        return leaf(rng, depth)
    sub = rng.choice(["mixed", "alternative", "related", "signed", "mixed"])
    if sub == "signed":
        first = tree(rng, depth + 1)
        signed = MIMEMultipart("signed", protocol="application/pkcs7-signature", micalg="sha-256")
        signed.attach(first)
        sig = MIMEApplication(rng.randbytes(200), "pkcs7-signature", name="smime.p7s")
        signed.attach(sig)
        return signed
    multi = MIMEMultipart(sub)
    for _ in range(rng.randint(1, 4)):
        multi.attach(tree(rng, depth + 1))
    return multi


def build_mail(rng, depth=0):
    msg = tree(rng, depth)
    if "MIME-Version" not in msg:
        msg["MIME-Version"] = "1.0"
    msg["Subject"] = "test %d %s" % (rng.randint(0, 10**6), " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 20))))
    msg["From"] = "sender@example.com"
    msg["To"] = ", ".join("user%d@example.com" % i for i in range(rng.randint(1, 8)))
    return msg


def non_mime_mail(rng):
    parts, expect = [], []
    for i in range(rng.randint(1, 3)):
        text = text_body(rng).encode("ascii", "replace").decode().rstrip("\n") + "\n"
        parts.append(text.replace("\n", "\r\n"))
        data = rng.randbytes(rng.randint(1, 2000))
        name = "att%d.dat" % i
        parts.append(uu_block(name, data) if rng.random() < 0.5 else yenc_block(name, data))
        expect.append({"name": name, "data": base64.b64encode(data).decode()})
    text = "Subject: plain %d\r\nFrom: a@example.com\r\n\r\n" % rng.randint(0, 999) + "".join(parts)
    return text.encode("latin-1"), expect


def gen(directory, count, seed):
    rng = random.Random(seed)
    for n in range(count):
        if n % 10 == 9:
            data, expect = non_mime_mail(rng)
            with open(os.path.join(directory, "%d.json" % n), "w") as f:
                json.dump(expect, f)
        else:
            data = build_mail(rng).as_bytes(policy=email.policy.SMTP)
            # Mails that come through SMTP end with a line break.
            if not data.endswith(b"\r\n"):
                data += b"\r\n"
        with open(os.path.join(directory, "%d.eml" % n), "wb") as f:
            f.write(data)


def payload(part):
    data = part.get_payload(decode=True)
    return data if data is not None else b""


def is_base64(part):
    return part.get("Content-Transfer-Encoding", "").strip().lower() == "base64"


def walk(part, copied=False):
    """The parts in walk order, each with whether the writer copies it
    unchanged: inside a message/rfc822 part or the signed first child of a
    multipart/signed part."""
    yield part, copied
    if part.is_multipart():
        inner = copied or part.get_content_type() == "message/rfc822"
        signed = part.get_content_type() == "multipart/signed"
        for i, sub in enumerate(part.get_payload()):
            yield from walk(sub, inner or (signed and i == 0))


def compare_parts(n, orig, ours, errors):
    lo, lw = list(walk(orig)), list(walk(ours))
    if len(lo) != len(lw):
        errors.append("%d: %d parts, written back %d" % (n, len(lo), len(lw)))
        return
    for i, ((po, copied), (pw, _)) in enumerate(zip(lo, lw)):
        where = "%d part %d (%s)" % (n, i, po.get_content_type())
        if po.is_multipart() or pw.is_multipart():
            if po.is_multipart() != pw.is_multipart() or po.get_content_type() != pw.get_content_type():
                errors.append(where + ": became " + pw.get_content_type())
            continue
        if po.get_content_type() == "application/mac-binhex40" and not copied:
            want = hqx_decode(payload(po))
            if pw.get_content_type() != "application/octet-stream":
                errors.append(where + ": BinHex became " + pw.get_content_type())
        else:
            want = payload(po)
            if po.get_content_type() != pw.get_content_type():
                errors.append(where + ": type became " + pw.get_content_type())
        got = payload(pw)
        if not (is_base64(po) and is_base64(pw)):
            # The quoted-printable decoder turns CR LF into LF.
            want, got = want.replace(b"\r\n", b"\n"), got.replace(b"\r\n", b"\n")
        if want != got:
            errors.append(where + ": payload differs: %r... vs %r..." % (want[:60], got[:60]))


def signed_region(raw, boundary):
    start = raw.index(b"--" + boundary + b"\r\n") + len(boundary) + 4
    end = raw.index(b"\r\n--" + boundary, start)
    return raw[start:end]


def compare_signed(n, orig, raw_orig, raw_ours, errors):
    for part in orig.walk():
        if part.get_content_type() != "multipart/signed":
            continue
        b = part.get_boundary().encode()
        try:
            if signed_region(raw_orig, b) != signed_region(raw_ours, b):
                errors.append("%d: signed content changed" % n)
        except ValueError:
            errors.append("%d: signed boundary %r missing" % (n, b))


def compare_non_mime(n, ours, expect, errors):
    parts = list(ours.walk())
    if ours.get_content_type() != "multipart/mixed" or len(parts) != len(expect) + 2:
        errors.append("%d: non-MIME mail gave %s with %d parts" % (n, ours.get_content_type(), len(parts)))
        return
    for want, part in zip(expect, parts[2:]):
        if part.get_filename() != want["name"] or payload(part) != base64.b64decode(want["data"]):
            errors.append("%d: attachment %s differs" % (n, want["name"]))


def check(directory, count):
    errors = []
    for n in range(count):
        with open(os.path.join(directory, "%d.eml" % n), "rb") as f:
            raw_orig = f.read()
        with open(os.path.join(directory, "%d.out" % n), "rb") as f:
            raw_ours = f.read()
        orig = email.message_from_bytes(raw_orig)
        ours = email.message_from_bytes(raw_ours)
        side = os.path.join(directory, "%d.json" % n)
        if os.path.exists(side):
            with open(side) as f:
                compare_non_mime(n, ours, json.load(f), errors)
            continue
        compare_parts(n, orig, ours, errors)
        compare_signed(n, orig, raw_orig, raw_ours, errors)
    for e in errors:
        print(e)
    if not errors:
        print("OK %d" % count)
    return 1 if errors else 0


if __name__ == "__main__":
    if sys.argv[1] == "gen":
        gen(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(check(sys.argv[2], int(sys.argv[3])))
