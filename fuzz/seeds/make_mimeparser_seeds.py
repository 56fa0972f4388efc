#!/usr/bin/env python3
"""Writes seed mails for the mimeparser target with Python's email package
and a few hand-written ones: multiparts (mixed, alternative, related,
digest, signed, report), nested message/rfc822, every transfer encoding,
uuencoded, yEnc and BinHex blocks, a TNEF attachment, encoded words and
RFC 2231 parameters in several charsets.
Usage: make_mimeparser_seeds.py OUTDIR CORPUSDIR (CORPUSDIR: fuzz/corpus)."""
import binascii
import os
import sys
from email import encoders, policy
from email.header import Header
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

out, corpus = sys.argv[1], sys.argv[2]
seeds = {}
text = "Grüße aus Köln, the quarterly report is attached.\n" * 3
received = ("from relay.example.org (relay.example.org [192.0.2.17]) by mx.example.net"
            " with ESMTP id 4AB1; Mon, 14 Dec 2026 03:00:00 +0000")


def headers(m, subject):
    m["From"] = str(Header("Jürgen Müller", "iso-8859-1")) + " <jm@example.org>"
    m["To"] = "=?utf-8?B?w6lsw6huZQ==?= <elene@example.net>, bob@example.net"
    m["Subject"] = subject
    m["Date"] = "Mon, 14 Dec 2026 03:00:00 +0000"
    m["Message-ID"] = "<seed.%d@example.org>" % len(seeds)
    m["Received"] = received
    m["Received"] = received.replace("192.0.2.17", "198.51.100.4")
    return m


def file_bytes(name):
    with open(os.path.join(corpus, name), "rb") as f:
        return f.read()


# multipart/mixed: qp text, base64 html, attachments with RFC 2231 names.
m = headers(MIMEMultipart("mixed"), str(Header("Bericht über Q4", "iso-8859-1")))
m.attach(MIMEText(text, "plain", "iso-8859-1"))
m.attach(MIMEText("<p>" + text + "</p>", "html", "utf-8"))
a = MIMEApplication(b"PK\x03\x04" + bytes(range(64)), "zip")
a.add_header("Content-Disposition", "attachment", filename=("utf-8", "", "Bericht Ü.zip"))
m.attach(a)
e = MIMEApplication(b"MZ" + bytes(100), "octet-stream")
e.add_header("Content-Disposition", "attachment", filename="setup.exe")
m.attach(e)
seeds["mixed.eml"] = m.as_bytes()

# multipart/related holding multipart/alternative and an inline image.
alt = MIMEMultipart("alternative")
alt.attach(MIMEText(text, "plain", "utf-8"))
alt.attach(MIMEText('<img src="cid:logo">' + text, "html", "windows-1252"))
rel = headers(MIMEMultipart("related"), "=?koi8-r?Q?=F0=D2=C9=D7=C5=D4?=")
rel.attach(alt)
img = MIMEBase("image", "png")
img.set_payload(b"\x89PNG\r\n\x1a\n" + bytes(40))
encoders.encode_base64(img)
img.add_header("Content-ID", "<logo>")
img.add_header("Content-Disposition", "inline", filename="logo.png")
rel.attach(img)
seeds["related_alternative.eml"] = rel.as_bytes()

# message/rfc822 nested twice.
inner = headers(MIMEMultipart("mixed"), "inner")
inner.attach(MIMEText("innermost text\n", "plain", "us-ascii"))
inner.attach(MIMEApplication(b"%PDF-1.4\n" + bytes(30), "pdf"))
middle = headers(MIMEMultipart("mixed"), "Fwd: inner")
middle.attach(MIMEText("see below\n", "plain"))
middle.attach(MIMEMessage(inner))
outer = headers(MIMEMultipart("mixed"), "Fwd: Fwd: inner")
outer.attach(MIMEText("forwarded twice\n", "plain"))
outer.attach(MIMEMessage(middle))
seeds["nested_rfc822.eml"] = outer.as_bytes()

# Every transfer encoding in one multipart.
enc = headers(MIMEMultipart("mixed"), "=?iso-2022-jp?B?GyRCJEskWyQzGyhC?=")
for cte, body in [("7bit", b"plain seven bit\n"), ("8bit", "acht Bit: äöü\n".encode("latin-1")),
                  ("binary", b"\x00\x01binary\xff\n"),
                  ("quoted-printable", b"soft =\nbreak, =3D sign, =00 zero, =E4 umlaut\n"),
                  ("base64", binascii.b2a_base64(b"base64 body" * 5)),
                  ("x-uuencode", b"begin 644 uu.txt\n" + binascii.b2a_uu(b"uuencoded text") + b"`\nend\n"),
                  ("uuencode", binascii.b2a_uu(b"bare uu lines")),
                  ("x-unknown", b"unknown encoding\n")]:
    p = MIMEBase("application", "octet-stream")
    p.set_payload(body)
    p["Content-Transfer-Encoding"] = cte
    p.add_header("Content-Disposition", "attachment", filename="part.%s" % cte)
    enc.attach(p)
seeds["transfer_encodings.eml"] = enc.as_bytes()

# A TNEF attachment (winmail.dat) and a BinHex part.
t = headers(MIMEMultipart("mixed"), "TNEF")
t.attach(MIMEText("see attachment\n", "plain"))
w = MIMEApplication(file_bytes("tnef/winmail.dat"), "ms-tnef")
w.add_header("Content-Disposition", "attachment", filename="winmail.dat")
t.attach(w)
bh = MIMEBase("application", "mac-binhex40")
bh.set_payload(file_bytes("binhex/seed1"))
bh["Content-Transfer-Encoding"] = "7bit"
bh.add_header("Content-Disposition", "attachment", filename="mac.hqx")
t.attach(bh)
seeds["tnef_binhex.eml"] = t.as_bytes()

# multipart/signed and application/pkcs7-mime.
s = headers(MIMEMultipart("signed", protocol="application/pkcs7-signature", micalg="sha-256"), "signed")
s.attach(MIMEText("signed text\n", "plain"))
sig = MIMEApplication(bytes(range(48)), "pkcs7-signature", name="smime.p7s")
s.attach(sig)
seeds["smime_signed.eml"] = s.as_bytes()
env = headers(MIMEApplication(bytes(range(80)), "pkcs7-mime", name="smime.p7m"), "enveloped")
env.set_param("smime-type", "enveloped-data")
seeds["smime_enveloped.eml"] = env.as_bytes()

# A delivery report (written by hand: the generator cannot write a
# message/delivery-status body of its own).
seeds["report.eml"] = (
    b"From: MAILER-DAEMON@example.net\nSubject: Undelivered Mail\nMIME-Version: 1.0\n"
    b"Content-Type: multipart/report; report-type=delivery-status; boundary=\"r1\"\n\n"
    b"--r1\nContent-Type: text/plain\n\ndelivery failed\n"
    b"--r1\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; mx.example.net\n\n"
    b"Final-Recipient: rfc822; x@example.net\nAction: failed\nStatus: 5.1.1\n"
    b"--r1\nContent-Type: message/rfc822\n\n" + inner.as_bytes() + b"\n--r1--\n")

# EmailMessage with the default policy: RFC 2047 and RFC 2231 the modern way.
em = EmailMessage(policy=policy.SMTP)
headers(em, "Übersicht für März – 日本語")
em.set_content("Привет, это тест.\n", charset="koi8-r")
em.add_attachment("データ".encode("shift_jis"), maintype="text", subtype="plain",
                  filename="日本語ファイル名.txt")
em.add_attachment(b"\x00" * 20, maintype="application", subtype="octet-stream",
                  filename="a" * 90 + ".bin")
seeds["charsets.eml"] = em.as_bytes()

# Mails without MIME: uuencoded, yEnc and BinHex blocks in the body.
plain = ("From: a@example.org\nTo: b@example.net\nSubject: files\nReceived: " + received + "\n\n").encode()
uu = b"begin 644 report.exe\n" + binascii.b2a_uu(b"MZ" + bytes(40)) + b"`\nend\n"
ybody = b"yEnc body"
yenc = (b"=ybegin line=128 size=%d name=y.bin\n" % len(ybody) +
        bytes((c + 42) % 256 for c in ybody) + b"\n=yend size=%d\n" % len(ybody))
seeds["nonmime_uu.eml"] = plain + b"text before\n" + uu + b"text after\n"
seeds["nonmime_yenc.eml"] = plain + yenc
seeds["nonmime_binhex.eml"] = plain + file_bytes("binhex/seed1")

# Hand-written oddities: folded headers, preamble and epilogue, a missing
# closing boundary, an empty part, CRLF lines and a boundary that is a
# prefix of another.
seeds["odd_boundaries.eml"] = (
    b"MIME-Version: 1.0\r\nSubject: folded\r\n\tover two lines\r\n"
    b"Content-Type: multipart/mixed;\r\n boundary=\"b\"\r\n\r\npreamble\r\n"
    b"--b\r\nContent-Type: multipart/alternative; boundary=\"bb\"\r\n\r\n"
    b"--bb\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n\r\nalt one\r\n"
    b"--bb\r\n\r\n--b\r\nContent-Type: text/plain; name*0*=us-ascii''long%20; name*1=name.txt\r\n\r\n"
    b"unterminated\r\n--b--\r\nepilogue\r\n")

# Text parts in the charsets the body paths convert (UTF-8, UTF-16 with and
# without a byte-order mark, ISO 8859-1, windows-1252) and HTML bodies
# with a head, style and script, entities, tables and line-break tags.
cs = headers(MIMEMultipart("mixed"), "=?utf-8?Q?Gr=C3=BC=C3=9Fe?= =?iso-8859-1?B?5uXy?=")
for charset, body in [("utf-8", "Grüße, naïve café – ☃ 日本\n"), ("utf-16", "UTF-16 mit BOM: äöü ☃\n"),
                      ("utf-16le", "UTF-16LE: €\n"), ("iso-8859-1", "Latin-1: ÿþ ß\n"),
                      ("windows-1252", "cp1252: „quotes“ €\n")]:
    t = MIMEBase("text", "plain")
    t.set_payload(body.encode(charset))
    t.set_param("charset", charset)
    encoders.encode_base64(t)
    cs.attach(t)
html = ('<html><head><title>t</title><style>p{color:red}</style></head><body>'
        '<script>var a="<p>";</script><p>caf&eacute; &amp; &lt;tag&gt; &#228;&#x41;&nbsp;x</p>'
        '<table><tr><td>a</td><td title=">">b</td></tr></table><br>line<h1>head</h1>'
        '<div>div</div></body></html>\n')
cs.attach(MIMEText(html, "html", "utf-8"))
seeds["charsets_html.eml"] = cs.as_bytes()

# multipart/alternative with an HTML body that has a BODY tag (the notice
# goes behind it), nested four deep inside mixed and related parts, and a
# digest whose parts default to message/rfc822.
alt = MIMEMultipart("alternative")
alt.attach(MIMEText("plain version\n", "plain", "us-ascii"))
alt.attach(MIMEText("<HTML><BODY bgcolor=white><p>html version</p></BODY></HTML>\n", "html", "us-ascii"))
level = alt
for kind in ("related", "mixed", "mixed"):
    up = MIMEMultipart(kind)
    up.attach(level)
    up.attach(MIMEApplication(b"\x1f\x8b\x08\x00" + bytes(20), "gzip", name="x.gz"))
    level = up
seeds["nested_alternative.eml"] = headers(level, "nested").as_bytes()

# Header forms: address lists with quoted names, comments, groups and
# route addresses; dates in several forms; Received lines with and without
# addresses; a header block with an end marker.
forms = (b"Received: from [203.0.113.9] (helo=x) by mx.example.net; Mon, 14 Dec 2026 03:00:00 +0000\n"
         b"Received: from unknown by relay; Sun, 13 Dec 2026 23:00:00 -0800\n"
         b"From: \"M\xfcller, J\xfcrgen\" <j.mueller@example.org> (work)\n"
         b"To: undisclosed-recipients:;, =?iso-8859-1?Q?Andr=E9?= <andre@[192.0.2.1]>,\n"
         b" \"a;b\" <\"quoted local\"@example.net>; bad@@example, plain@example.co.uk\n"
         b"Cc: Group: one@example.org, two@example.org;\n"
         b"Reply-To: <@route.example:user@example.org>\n"
         b"Date: 14 Dec 26 03:00 EST\n"
         b"Subject: =?utf-8?B?8J+YgCBlbW9qaQ==?= and =?x-unknown?q?a_b?= tail\n"
         b"MIME-Version: 1.0\n"
         b"Content-Type: text/plain; charset=\"us-ascii\"; format=flowed; delsp=yes\n\n"
         b"body\n")
seeds["header_forms.eml"] = forms
seeds["spool_marker.eml"] = (b"X-Spool: queue 7\nX-Envelope-From: <a@example.org>\nEND-HEADER:\n" + forms)

# A BinHex file and a TNEF stream sent as base64 attachments, and a
# quoted-printable body whose decoded bytes hold line breaks and a
# boundary-like line.
wrap = headers(MIMEMultipart("mixed", boundary="wrapb"), "wrapped")
b = MIMEApplication(file_bytes("binhex/seed1"), "octet-stream", name="file.hqx")
wrap.attach(b)
tn = MIMEApplication(file_bytes("tnef/winmail.dat"), "octet-stream")
tn.add_header("Content-Disposition", "attachment", filename="WINMAIL.DAT")
wrap.attach(tn)
q = MIMEBase("text", "plain", charset="us-ascii")
q.set_payload(b"one=0D=0A--wrapb=0D=0Atwo=0D=0A--wrapb--\r\nthree =\r\nsoft\r\n")
q["Content-Transfer-Encoding"] = "quoted-printable"
wrap.attach(q)
seeds["wrapped_attachments.eml"] = wrap.as_bytes()

os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
