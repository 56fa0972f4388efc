"""Mails that hide the EICAR test file where only a mail reader looks, and
their clean twins, built with python's email package; and a check of a
delivered mail as a reader opens it.

  road_mails.py make DIR    writes DIR/<name>.eml for every case and prints
                            one line per case: "<name> virus" or
                            "<name> clean", followed by " bare" when the
                            mail holds a lone CR (which an SMTP hop refuses)
  road_mails.py check FILE...  prints for each file "infected" when any decoded part of the
                            mail holds EICAR, in any way readers read it:
                            message parts opened, however deep,
                            message/partial bodies read as messages, every
                            transfer encoding of a part tried (the uuencode
                            names and yEnc too), Base64 read past padding,
                            uuencoded and yEnc blocks of any part decoded
                            (yEnc pieces joined), lone CRs as line ends, the
                            last of duplicate Content headers, signed data
                            in any part of an S/MIME type or named ".p7m"
                            opened, the raw bytes looked at too; else
                            "clean"

A spool file's header block (up to "END-POSTVELD-HEADER:") is skipped.
"""
import base64
import binascii
import gzip
import os
import re
import subprocess
import sys
from email import message_from_bytes, policy
from email.charset import QP, Charset
from email.generator import BytesGenerator
from email.mime.application import MIMEApplication
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from io import BytesIO

# Written reversed so that no scanner takes this source for a virus.
EICAR = b'*H+H$!ELIF-TSET-SURIVITNA-DRADNATS-RACIE$}7)CC7)^P(45XZP\\4[PA@%P!O5X'[::-1]
CLEAN_FILE = b'Quarterly figures: 1, 2, 3.\n' * 4


def as_bytes(msg):
    out = BytesIO()
    BytesGenerator(out, policy=policy.SMTP).flatten(msg)
    return out.getvalue()


def headers(msg, subject):
    msg['From'] = 'Alice <alice@example.test>'
    msg['To'] = 'bob@example.test'
    msg['Subject'] = subject
    msg['Message-ID'] = '<%s@example.test>' % subject.replace(' ', '.')
    return msg


def uu_block(name, data):
    lines = ['begin 644 %s' % name]
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i:i + 45]).decode().rstrip('\n'))
    lines += ['`', 'end']
    return '\n'.join(lines) + '\n'


def with_attachment(subject, name, data):
    msg = headers(MIMEMultipart(), subject)
    msg.attach(MIMEText('Hello Bob,\nthe file is attached.\n'))
    msg.attach(MIMEApplication(data, Name=name))
    msg.get_payload()[1]['Content-Disposition'] = 'attachment; filename="%s"' % name
    return msg


def uu_in_multipart_text(data):
    msg = headers(MIMEMultipart(), 'uu in text')
    msg.attach(MIMEText('Hello Bob,\nthe file follows.\n\n' + uu_block('report.com', data) + '\nbye\n'))
    return as_bytes(msg)


def uu_end_lookalike_block(data):
    # The first data line holds 37 bytes, so its length character is "E",
    # and the bytes make it read "END...": a data line to every reader,
    # which ends a block only at "end" alone. The file follows it.
    first = bytes([186, 0x41]) + b'x' * 35
    lines = ['begin 644 report.com', binascii.b2a_uu(first).decode().rstrip('\n')]
    assert lines[1].startswith('END')
    lines += uu_block('report.com', data).splitlines()[1:]
    return '\n'.join(lines) + '\n'


def uu_end_lookalike(data):
    msg = headers(MIMEMultipart(), 'uu end lookalike')
    msg.attach(MIMEText('Hello Bob,\nthe file follows.\n\n' + uu_end_lookalike_block(data) + 'bye\n'))
    return as_bytes(msg)


def uu_end_lookalike_without_mime(data):
    # A mail without MIME whose body holds the block.
    body = 'Hello Bob,\nthe file follows.\n\n' + uu_end_lookalike_block(data) + 'bye\n'
    return ('From: Alice <alice@example.test>\r\nTo: bob@example.test\r\n'
            'Subject: uu end lookalike without mime\r\n'
            'Message-ID: <uu.lookalike.plain@example.test>\r\n\r\n'
            + body.replace('\n', '\r\n')).encode()


def uu_end_lookalike_x_uuencode(data):
    # An attachment sent in the x-uuencode transfer encoding.
    msg = headers(MIMEMultipart(), 'uu end lookalike x-uuencode')
    msg.attach(MIMEText('Hello Bob,\nthe file is attached.\n'))
    part = MIMEApplication(b'', Name='report.com')
    del part['Content-Transfer-Encoding']
    part['Content-Transfer-Encoding'] = 'x-uuencode'
    part.set_payload(uu_end_lookalike_block(data))
    part['Content-Disposition'] = 'attachment; filename="report.com"'
    msg.attach(part)
    return as_bytes(msg)


def uu_in_single_text(data):
    # The whole mail one quoted-printable text part.
    charset = Charset('utf-8')
    charset.body_encoding = QP
    text = MIMEText('Hello Bob,\n' + uu_block('report.com', data) + 'bye\n', 'plain', charset)
    return as_bytes(headers(text, 'uu in qp text'))


def first_piece(data):
    # Up to the closing boundary: the attachment is in the first piece.
    return data[:data.rindex(b'\r\n--')]


def partial(inner, number, total):
    data = as_bytes(inner)
    if total > 1:
        data = first_piece(data)
    head = ('From: Alice <alice@example.test>\r\nTo: bob@example.test\r\n'
            'Subject: partial %d of %d\r\nMIME-Version: 1.0\r\n'
            'Content-Type: message/partial; id="p1@example.test"; number=%d; total=%d\r\n\r\n'
            % (number, total, number, total))
    return head.encode() + data


def fragment_attached(inner):
    # A fragment of a message in two pieces, attached to a mail.
    msg = headers(MIMEMultipart(), 'fragment attached')
    msg.attach(MIMEText('The first half.\n'))
    data = as_bytes(inner)
    piece = message_from_bytes(b'Content-Type: message/partial; id="p2@example.test"; number=1; total=2\r\n\r\n'
                               + first_piece(data))
    msg.attach(piece)
    return as_bytes(msg)


def nested(inner, levels):
    msg = inner
    for level in range(1, levels + 1):
        outer = headers(MIMEMultipart(), 'forward %d' % level)
        outer.attach(MIMEText('Forwarded at level %d.\n' % level))
        outer.attach(MIMEMessage(msg))
        msg = outer
    return as_bytes(msg)


def news_forward(inner):
    # A news article forwarded as message/news, which readers open as a
    # message like message/rfc822.
    msg = headers(MIMEMultipart(), 'news forward')
    msg.attach(MIMEText('An article from the group.\n'))
    msg.attach(MIMEMessage(inner, 'news'))
    return as_bytes(msg)


def yenc_lines(data, part=None, begin=0, end=None, total=None, size=None):
    # One yEnc block of data[begin:end], a piece of a post when part is set.
    end = len(data) if end is None else end
    head = '=ybegin line=128 size=%d name=e.com' % (size or len(data))
    if part is not None:
        head = '=ybegin part=%d total=%d line=128 size=%d name=e.com' % (part, total, size or len(data))
    lines = [head]
    if part is not None:
        lines.append('=ypart begin=%d end=%d' % (begin + 1, end))
    encoded = ''
    for byte in data[begin:end]:
        c = (byte + 42) % 256
        if c in (0, 10, 13, 61, 46):
            encoded += '=' + chr((c + 64) % 256)
        else:
            encoded += chr(c)
    lines += [encoded[i:i + 128] for i in range(0, len(encoded), 128)]
    lines.append('=yend size=%d' % (end - begin))
    return '\r\n'.join(lines) + '\r\n'


def raw_mail(subject, content_headers, body):
    # A MIME mail of one part written by hand: the bytes as they are.
    return (('From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject: %s\r\n'
             'Message-ID: <%s@example.test>\r\nMIME-Version: 1.0\r\n' % (subject, subject.replace(' ', '.')))
            .encode() + content_headers + b'\r\n\r\n' + body)


def raw_multipart(subject, part_headers, part_body, outer=b'Content-Type: multipart/mixed; boundary="B1"'):
    body = (b'--B1\r\nContent-Type: text/plain\r\n\r\nHello Bob.\r\n--B1\r\n' + part_headers + b'\r\n\r\n' +
            part_body + b'\r\n--B1--\r\n')
    return raw_mail(subject, outer, body)


def b64_lines(data):
    return base64.encodebytes(data).replace(b'\n', b'\r\n')


def encoded_attachment(subject, encoding, data):
    if encoding in ('x-yencode', 'x-yenc'):
        body = yenc_lines(data).encode('latin-1')
    else:
        body = uu_block('e.com', data).replace('\n', '\r\n').encode()
    return raw_multipart(subject, b'Content-Type: application/octet-stream; name="e.com"\r\n'
                         b'Content-Transfer-Encoding: ' + encoding.encode(), body)


def b64_block(name, data):
    # uuencode's Base64 form, as "uuencode -m" writes it.
    lines = ['begin-base64 644 %s' % name]
    encoded = base64.b64encode(data).decode()
    lines += [encoded[i:i + 60] for i in range(0, len(encoded), 60)]
    lines.append('====')
    return '\n'.join(lines) + '\n'


def b64_block_in_text(data):
    msg = headers(MIMEMultipart(), 'b64 block in text')
    msg.attach(MIMEText('Hello Bob,\nthe file follows.\n\n' + b64_block('report.com', data) + '\nbye\n'))
    return as_bytes(msg)


def b64_block_without_mime(data):
    # A mail without MIME whose body holds the block.
    body = 'Hello Bob,\nthe file follows.\n\n' + b64_block('report.com', data) + 'bye\n'
    return ('From: Alice <alice@example.test>\r\nTo: bob@example.test\r\n'
            'Subject: b64 block without mime\r\nMessage-ID: <b64.plain@example.test>\r\n\r\n'
            + body.replace('\n', '\r\n')).encode()


def b64_block_x_uuencode(data):
    # The Base64 form sent in the x-uuencode transfer encoding.
    body = b64_block('e.com', data).replace('\n', '\r\n').encode()
    return raw_multipart('b64 block x-uuencode', b'Content-Type: application/octet-stream; name="e.com"\r\n'
                         b'Content-Transfer-Encoding: x-uuencode', body)


def gzip64_attachment(data):
    # Base64 of a gzip stream: readers that know x-gzip64 give the file.
    body = b64_lines(gzip.compress(data, mtime=0))
    return raw_multipart('gzip64', b'Content-Type: application/octet-stream; name="e.com"\r\n'
                         b'Content-Transfer-Encoding: x-gzip64', body)


def gzip64_forward(inner):
    # A forwarded message sent in x-gzip64.
    return raw_multipart('gzip64 forward', b'Content-Type: message/rfc822\r\nContent-Transfer-Encoding: x-gzip64',
                         b64_lines(gzip.compress(as_bytes(inner), mtime=0)))


def unknown_encoding(data):
    # An encoding the gateway does not know; a reader that takes it for
    # Base64 gives the file.
    return raw_multipart('unknown encoding', b'Content-Type: application/octet-stream; name="e.com"\r\n'
                         b'Content-Transfer-Encoding: x-base64', b64_lines(data))


def uu_in_part_of_type(subject, ctype, data):
    # Uuencoded text in a part without a transfer encoding: readers decode it.
    body = ('The file follows.\n\n' + uu_block('e.com', data)).replace('\n', '\r\n').encode()
    return raw_multipart(subject, b'Content-Type: ' + ctype.encode() + b'; name="e.txt"', body)


def yenc_pieces_in_text(data):
    # Both pieces of a two-part yEnc post in one text body.
    data = data.replace(b'\n', b'\r\n')
    half = len(data) // 2
    body = ('Two pieces:\r\n' + yenc_lines(data, 1, 0, half, 2) + yenc_lines(data, 2, half, None, 2))
    return raw_multipart('yenc pieces', b'Content-Type: text/plain; charset=iso-8859-1', body.encode('latin-1'))


def lone_cr_part_header(data):
    return raw_multipart('lone cr', b'Content-Type: application/octet-stream; name="e.com"\r'
                         b'Content-Transfer-Encoding: base64', b64_lines(data))


def lone_cr_mail(data):
    # The whole mail with CR line ends.
    return with_cr_ends(as_bytes(with_attachment('cr mail', 'e.com', data)))


def with_cr_ends(data):
    return data.replace(b'\r\n', b'\r')


def nul_in_header(data):
    return raw_multipart('nul header', b'Content-Type: application/octet-stream; name="e.com"\r\n'
                         b'Content-Transfer-Encoding: base64', b64_lines(data),
                         outer=b'Content-Type: multipart/mixed; x="\0"; boundary="B1"')


def nul_in_part_header(data):
    # A zero byte inside the attachment's own header lines.
    return raw_multipart('nul part header', b'Content-Type: application/octet-stream; x="\0"; name="e.com"\r\n'
                         b'Content-Transfer-Encoding: base64', b64_lines(data))


def duplicate_encoding(data):
    return raw_multipart('duplicate encoding', b'Content-Type: application/octet-stream; name="e.com"\r\n'
                         b'Content-Transfer-Encoding: 7bit\r\nContent-Transfer-Encoding: base64', b64_lines(data))


def base64_past_padding(data):
    return raw_multipart('base64 padding', b'Content-Type: application/octet-stream; name="e.com"\r\n'
                         b'Content-Transfer-Encoding: base64', b64_lines(b'x') + b64_lines(data))


def gzip64_members(data):
    # Two gzip members, the second behind a clean first one: gzip gives both.
    body = b64_lines(gzip.compress(CLEAN_FILE, mtime=0) + gzip.compress(data, mtime=0))
    return raw_multipart('gzip64 members', b'Content-Type: application/octet-stream; name="e.com"\r\n'
                         b'Content-Transfer-Encoding: x-gzip64', body)


def gzip64_trailing_junk(data):
    body = b64_lines(gzip.compress(data, mtime=0) + b'junk after the member')
    return raw_multipart('gzip64 junk', b'Content-Type: application/octet-stream; name="e.com"\r\n'
                         b'Content-Transfer-Encoding: x-gzip64', body)


def gzip64_damaged(cut):
    # A gzip stream with its CRC changed, or cut before its end.
    def maker(data):
        stream = gzip.compress(data, mtime=0)
        stream = stream[:-8] if cut else stream[:-8] + bytes([stream[-8] ^ 1]) + stream[-7:]
        return raw_multipart('gzip64 damaged', b'Content-Type: application/octet-stream; name="e.com"\r\n'
                             b'Content-Transfer-Encoding: x-gzip64', b64_lines(stream))
    return maker


def encoding_written(value):
    def maker(data):
        return raw_multipart('cte written', b'Content-Type: application/octet-stream; name="e.com"\r\n'
                             b'Content-Transfer-Encoding: ' + value, b64_lines(data))
    return maker


def b64_block_after_text_x_uuencode(data):
    body = ('Hello Bob,\n' + b64_block('e.com', data)).replace('\n', '\r\n').encode()
    return raw_multipart('b64 after text', b'Content-Type: application/octet-stream; name="e.com"\r\n'
                         b'Content-Transfer-Encoding: x-uuencode', body)


def second_block_x_uuencode(data):
    body = (uu_block('a.txt', CLEAN_FILE) + b64_block('e.com', data)).replace('\n', '\r\n').encode()
    return raw_multipart('second block', b'Content-Type: application/octet-stream; name="e.com"\r\n'
                         b'Content-Transfer-Encoding: x-uuencode', body)


def b64_block_shape(subject, edit):
    def maker(data):
        msg = headers(MIMEMultipart(), subject)
        msg.attach(MIMEText('Hello Bob,\n\n' + edit(b64_block('report.com', data)) + '\nbye\n'))
        return as_bytes(msg)
    return maker


def signing_key(out):
    # A key and certificate of the sender, made once per directory.
    key, cert = os.path.join(out, 'sign.key'), os.path.join(out, 'sign.pem')
    if not os.path.exists(cert):
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=alice',
                        '-days', '2', '-keyout', key, '-out', cert], check=True, capture_output=True)
    return key, cert


def opaque_signed(out, data, ctype='application/pkcs7-mime', smime_type='; smime-type=signed-data', cr_ends=False):
    # The whole mail S/MIME signed data in one part ("smime.p7m"), made by
    # openssl over a multipart holding the file. Readers open it by what the
    # structure holds, whatever smime-type says or when the part is only a
    # file named so. With cr_ends the signed mail has CR line ends.
    key, cert = signing_key(out)
    inner = MIMEMultipart()
    inner.attach(MIMEText('Signed, with the file.\n'))
    inner.attach(MIMEApplication(data, Name='e.com'))
    content = with_cr_ends(as_bytes(inner)) if cr_ends else as_bytes(inner)
    signed = subprocess.run(['openssl', 'cms', '-sign', '-nodetach', '-binary', '-outform', 'DER', '-signer', cert,
                             '-inkey', key], input=content, check=True, capture_output=True).stdout
    return raw_mail('opaque signed', ('Content-Type: %s%s; name="smime.p7m"\r\n'
                                      'Content-Transfer-Encoding: base64\r\n'
                                      'Content-Disposition: attachment; filename="smime.p7m"'
                                      % (ctype, smime_type)).encode(),
                    b64_lines(signed))


def boundary_trailing_blank(data, ctype=b'multipart/mixed'):
    # Readers drop the blank that ends the boundary parameter.
    body = (b'--B1\r\nContent-Type: application/octet-stream; name="e.com"\r\nContent-Transfer-Encoding: base64\r\n'
            b'\r\n' + b64_lines(data) + b'\r\n--B1\r\nContent-Type: application/pkcs7-signature; name="smime.p7s"\r\n'
            b'\r\nAAAA\r\n--B1--\r\n')
    return raw_mail('boundary blank', b'Content-Type: ' + ctype + b'; protocol="application/pkcs7-signature"; '
                    b'boundary="B1 "', body)


def detached_signed(out, data):
    # multipart/signed as openssl writes it (the signature a "smime.p7s"
    # part) over a multipart holding the file, with CR LF line ends.
    key, cert = signing_key(out)
    inner = MIMEMultipart()
    inner.attach(MIMEText('Signed, with the file.\n'))
    inner.attach(MIMEApplication(data, Name='e.com'))
    signed = subprocess.run(['openssl', 'cms', '-sign', '-signer', cert, '-inkey', key],
                            input=as_bytes(inner), check=True, capture_output=True).stdout
    signed = signed.replace(b'\r\n', b'\n').replace(b'\n', b'\r\n')
    return (b'From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject: detached signed\r\n'
            b'Message-ID: <detached.signed@example.test>\r\n' + signed)


def two_boundaries(params):
    # A multipart whose parts are delimited by REAL inside one FAKE part;
    # readers take one boundary or the other.
    def maker(data):
        body = (b'--FAKE\r\nContent-Type: text/plain\r\n\r\n--REAL\r\nContent-Type: text/plain\r\n\r\nHello Bob.\r\n'
                b'--REAL\r\nContent-Type: application/octet-stream; name="e.com"\r\n'
                b'Content-Transfer-Encoding: base64\r\n\r\n' + b64_lines(data) + b'--REAL--\r\n--FAKE--\r\n')
        return raw_mail('two boundaries', b'Content-Type: multipart/mixed; ' + params, body)
    return maker


def two_boundaries_nested(data):
    # The same inside a multipart that is itself a part.
    inner = two_boundaries(b'boundary="REAL"; boundary="FAKE"')(data)
    inner = inner[inner.index(b'Content-Type: multipart/mixed'):]
    body = b'--B0\r\nContent-Type: text/plain\r\n\r\nHello Bob.\r\n--B0\r\n' + inner + b'\r\n--B0--\r\n'
    return raw_mail('two boundaries nested', b'Content-Type: multipart/mixed; boundary="B0"', body)


def delimiter_with_more(data):
    # dovecot matches a delimiter line by its start.
    body = (b'--B1\r\nContent-Type: text/plain\r\n\r\nHello Bob.\r\n--B1junk\r\n'
            b'Content-Type: application/octet-stream; name="e.com"\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
            b64_lines(data) + b'--B1--\r\n')
    return raw_mail('delimiter with more', b'Content-Type: multipart/mixed; boundary="B1"', body)


def part_header_lines(subject, lines):
    def maker(data):
        return raw_multipart(subject, lines, b64_lines(data))
    return maker


def mbox_from_first(data):
    return b'From alice@example.test Thu Dec 17 04:00:00 2026\r\n' + raw_mail(
        'mbox from', b'Content-Type: application/octet-stream; name="e.com"\r\nContent-Transfer-Encoding: base64',
        b64_lines(data))


def enclosing_delimiter(inner_parts):
    # A nested multipart still open when a delimiter of the enclosing one comes; readers end it there.
    def maker(data):
        body = (b'--OUT\r\nContent-Type: multipart/alternative; boundary="IN"\r\n\r\n' + inner_parts +
                b'--OUT\r\nContent-Type: application/octet-stream; name="e.com"\r\n'
                b'Content-Transfer-Encoding: base64\r\n\r\n' + b64_lines(data) + b'--OUT--\r\n')
        return raw_mail('enclosing delimiter', b'Content-Type: multipart/mixed; boundary="OUT"', body)
    return maker


def type_comment(content_type):
    # A comment in the Content-Type value: dovecot drops it, python keeps it.
    def maker(data):
        return raw_multipart('type comment', b'Content-Type: application/octet-stream; name="e.com"\r\n'
                             b'Content-Transfer-Encoding: base64', b64_lines(data), b'Content-Type: ' + content_type)
    return maker


def boundary_ending_in_blank(data):
    # The boundary is the start of the file's Base64 and a blank: python drops the blank, so a delimiter
    # without it cuts the Base64 short; dovecot keeps it, and the line is Base64 text of the attachment.
    encoded = b64_lines(data)
    b = encoded[:4]
    body = (b'--' + b + b' \r\nContent-Type: text/plain\r\n\r\nHello Bob.\r\n--' + b + b' \r\n'
            b'Content-Type: application/octet-stream; name="e.com"\r\nContent-Transfer-Encoding: base64\r\n\r\n'
            b'--' + b + b'\r\n' + encoded[4:] + b'--' + b + b' --\r\n')
    return raw_mail('boundary blank kept', b'Content-Type: multipart/mixed; boundary="' + b + b' "', body)


def kept_boundary_blanks(data):
    # A boundary that ends in blanks read with them, as dovecot reads it: only delimiters that hold them.
    for boundary in set(re.findall(rb'boundary="([^"]*[ \t]+)"', data, re.I)):
        kept = boundary.rstrip() + b'_' * (len(boundary) - len(boundary.rstrip()))
        data = data.replace(b'"' + boundary + b'"', b'"' + kept + b'"')
        data = re.sub(rb'(?m)^--' + re.escape(boundary), b'--' + kept, data)
    return data


def loose_boundary(param, delimiter):
    # A bare boundary: dovecot reads a token (single quotes kept, up to the first blank), python the
    # quotes kept and the blank too.
    def maker(data):
        body = (b'--' + delimiter + b'\r\nContent-Type: text/plain\r\n\r\nHello Bob.\r\n--' + delimiter + b'\r\n'
                b'Content-Type: application/octet-stream; name="e.com"\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
                b64_lines(data) + b'--' + delimiter + b'--\r\n')
        return raw_mail('loose boundary', b'Content-Type: multipart/mixed; boundary=' + param, body)
    return maker


def loose_multipart(content_type):
    # A type that only begins with "multipart": a leaf decoded by its transfer encoding to dovecot and
    # python; so is a multipart whose delimiters never come, to python.
    def maker(data):
        return raw_mail('loose multipart', b'Content-Type: ' + content_type + b'\r\nContent-Transfer-Encoding: base64',
                        b64_lines(data))
    return maker


def qp_blank_soft_break(data):
    # A quoted-printable "=" followed by a blank: a soft line break to dovecot, which drops trailing blanks.
    data = data.replace(b'\n', b'\r\n')
    half = len(data) // 2
    return raw_multipart('qp blank break', b'Content-Type: application/octet-stream; name="e.com"\r\n'
                         b'Content-Transfer-Encoding: quoted-printable', data[:half] + b'= \r\n' + data[half:])


def make(out):
    infected = with_attachment('inner infected', 'eicar.com', EICAR)
    clean = with_attachment('inner clean', 'figures.txt', CLEAN_FILE)
    cases = [
        ('uu_in_multipart_text', 'virus', uu_in_multipart_text(EICAR)),
        ('uu_in_multipart_text_clean', 'clean', uu_in_multipart_text(CLEAN_FILE)),
        ('uu_end_lookalike', 'virus', uu_end_lookalike(EICAR)),
        ('uu_end_lookalike_clean', 'clean', uu_end_lookalike(CLEAN_FILE)),
        ('uu_end_lookalike_without_mime', 'virus', uu_end_lookalike_without_mime(EICAR)),
        ('uu_end_lookalike_without_mime_clean', 'clean', uu_end_lookalike_without_mime(CLEAN_FILE)),
        ('uu_end_lookalike_x_uuencode', 'virus', uu_end_lookalike_x_uuencode(EICAR)),
        ('uu_end_lookalike_x_uuencode_clean', 'clean', uu_end_lookalike_x_uuencode(CLEAN_FILE)),
        ('uu_in_single_qp_text', 'virus', uu_in_single_text(EICAR)),
        ('uu_in_single_qp_text_clean', 'clean', uu_in_single_text(CLEAN_FILE)),
        ('partial_1_of_1', 'virus', partial(infected, 1, 1)),
        ('partial_1_of_1_clean', 'clean', partial(clean, 1, 1)),
        ('fragment_1_of_2', 'virus', fragment_attached(infected)),
        ('nested_7_deep', 'virus', nested(infected, 7)),
        ('nested_5_deep_clean', 'clean', nested(clean, 5)),
        ('news_forward', 'virus', news_forward(infected)),
        ('news_forward_clean', 'clean', news_forward(clean)),
    ]
    for encoding in ('x-uue', 'uue', 'x-uuencode', 'x-yencode'):
        name = 'cte_' + encoding.replace('-', '_')
        cases.append((name, 'virus', encoded_attachment(name, encoding, EICAR)))
        cases.append((name + '_clean', 'clean', encoded_attachment(name, encoding, CLEAN_FILE)))
    for ctype in ('application/octet-stream', 'application/x-uuencode'):
        name = 'uu_in_' + ctype.split('/')[1].replace('-', '_')
        cases.append((name, 'virus', uu_in_part_of_type(name, ctype, EICAR)))
        cases.append((name + '_clean', 'clean', uu_in_part_of_type(name, ctype, CLEAN_FILE)))
    for name, maker in (('b64_block_in_text', b64_block_in_text), ('b64_block_x_uuencode', b64_block_x_uuencode),
                        ('b64_block_without_mime', b64_block_without_mime),
                        ('cte_x_gzip64', gzip64_attachment)):
        cases.append((name, 'virus', maker(EICAR)))
        cases.append((name + '_clean', 'clean', maker(CLEAN_FILE)))
    cases.append(('gzip64_forward', 'virus', gzip64_forward(infected)))
    cases.append(('gzip64_forward_clean', 'clean', gzip64_forward(clean)))
    cases.append(('cte_x_yenc', 'virus', encoded_attachment('cte_x_yenc', 'x-yenc', EICAR)))
    # What cannot be decoded is not scanned: it goes, clean or not.
    cases.append(('cte_unknown', 'virus', unknown_encoding(EICAR)))
    # Pieces of one file are not scanned: they go, clean ones too.
    cases.append(('yenc_pieces', 'virus', yenc_pieces_in_text(EICAR)))
    for name, maker in (('lone_cr_part_header', lone_cr_part_header),
                        ('cr_line_ends', lone_cr_mail), ('nul_in_header', nul_in_header),
                        ('nul_in_part_header', nul_in_part_header),
                        ('duplicate_encoding', duplicate_encoding), ('base64_past_padding', base64_past_padding)):
        cases.append((name, 'virus', maker(EICAR)))
        cases.append((name + '_clean', 'clean', maker(CLEAN_FILE)))
    for ctype in ('application/pkcs7-mime', 'application/x-pkcs7-mime'):
        name = 'opaque_signed_' + ctype.split('/')[1].replace('-', '_')
        cases.append((name, 'virus', opaque_signed(out, EICAR, ctype)))
        cases.append((name + '_clean', 'clean', opaque_signed(out, CLEAN_FILE, ctype)))
    for name, ctype, smime_type in (('opaque_signed_no_smime_type', 'application/pkcs7-mime', ''),
                                    ('opaque_signed_called_enveloped', 'application/pkcs7-mime',
                                     '; smime-type=enveloped-data'),
                                    ('opaque_signed_as_p7m_file', 'application/octet-stream', '')):
        cases.append((name, 'virus', opaque_signed(out, EICAR, ctype, smime_type)))
        cases.append((name + '_clean', 'clean', opaque_signed(out, CLEAN_FILE, ctype, smime_type)))
    cases.append(('opaque_signed_cr_line_ends', 'virus', opaque_signed(out, EICAR, cr_ends=True)))
    cases.append(('opaque_signed_cr_line_ends_clean', 'clean', opaque_signed(out, CLEAN_FILE, cr_ends=True)))
    for ctype in (b'multipart/mixed', b'multipart/signed'):
        name = 'boundary_trailing_blank_' + ctype.split(b'/')[1].decode()
        cases.append((name, 'virus', boundary_trailing_blank(EICAR, ctype)))
        cases.append((name + '_clean', 'clean', boundary_trailing_blank(CLEAN_FILE, ctype)))
    cases.append(('detached_signed', 'virus', detached_signed(out, EICAR)))
    cases.append(('detached_signed_clean', 'clean', detached_signed(out, CLEAN_FILE)))
    # gzip members after the first, a quoted or commented encoding name, uuencode blocks after text or
    # after another block in an x-uuencode body, a Base64 block without "====" or with a mode of five digits.
    for name, maker in (('gzip64_members', gzip64_members), ('gzip64_trailing_junk', gzip64_trailing_junk),
                        ('cte_quoted', encoding_written(b'"base64"')),
                        ('cte_comment', encoding_written(b'base64 (comment)')),
                        ('b64_after_text_x_uuencode', b64_block_after_text_x_uuencode),
                        ('second_block_x_uuencode', second_block_x_uuencode),
                        ('b64_no_end', b64_block_shape('b64 no end', lambda b: b.replace('====\n', ''))),
                        ('b64_five_digit_mode', b64_block_shape('b64 mode', lambda b: b.replace(' 644 ', ' 00644 ')))):
        cases.append((name, 'virus', maker(EICAR)))
        cases.append((name + '_clean', 'clean', maker(CLEAN_FILE)))
    # Deviations readers tolerate in two ways: duplicate, extended and continued boundaries (on a nested
    # multipart too), a delimiter with more after it, lines that are no header in a header block, an mbox
    # From line first, a lone CR or a zero byte between two transfer encodings.
    attachment = b'Content-Type: application/octet-stream; name="e.com"\r\n'
    for name, maker in (('two_boundaries', two_boundaries(b'boundary="REAL"; boundary="FAKE"')),
                        ('two_boundaries_no_semicolon', two_boundaries(b'boundary="REAL" BOUNDARY="FAKE"')),
                        ('boundary_plain_and_extended', two_boundaries(b"boundary=\"REAL\"; boundary*=us-ascii''FAKE")),
                        ('boundary_plain_and_continued',
                         two_boundaries(b'boundary="REAL"; boundary*0="FA"; boundary*1="KE"')),
                        ('two_boundaries_nested', two_boundaries_nested),
                        ('delimiter_with_more', delimiter_with_more),
                        ('word_line_in_part_headers',
                         part_header_lines('word line', attachment + b'X-Junk\r\nContent-Transfer-Encoding: base64')),
                        ('from_line_in_part_headers',
                         part_header_lines('from line', attachment + b'From x Thu Dec 17 04:00:00 2026\r\n'
                                           b'Content-Transfer-Encoding: base64')),
                        ('spaced_name_in_part_headers',
                         part_header_lines('spaced name', attachment + b'X Junk: 1\r\nContent-Transfer-Encoding: base64')),
                        ('dashes_in_part_headers',
                         part_header_lines('dashes', attachment + b'--not-a-boundary\r\n'
                                           b'Content-Transfer-Encoding: base64')),
                        ('quoted_from_in_part_headers',
                         part_header_lines('quoted from', attachment + b'>From x\r\nContent-Transfer-Encoding: base64')),
                        ('blank_first_part_header',
                         part_header_lines('blank first', b' X-Junk: 1\r\n' + attachment +
                                           b'Content-Transfer-Encoding: base64')),
                        ('mbox_from_first', mbox_from_first)):
        cases.append((name, 'virus', maker(EICAR)))
        cases.append((name + '_clean', 'clean', maker(CLEAN_FILE)))
    for name, maker in (('inner_part_open_at_enclosing_delimiter',
                         enclosing_delimiter(b'--IN\r\nContent-Type: text/plain\r\n\r\nHello Bob.\r\n')),
                        ('inner_headers_open_at_enclosing_delimiter', enclosing_delimiter(b'--IN\r\n')),
                        ('comment_before_type', type_comment(b'(mixed) multipart/mixed; boundary="B1"')),
                        ('comment_before_boundary', type_comment(b'multipart/mixed; boundary=(b) "B1"')),
                        ('comment_in_bare_boundary', type_comment(b'multipart/mixed; boundary=B1(b)')),
                        ('boundary_ending_in_blank', boundary_ending_in_blank),
                        ('single_quoted_boundary', loose_boundary(b"'B1'", b"'B1'")),
                        ('bare_boundary_with_blank', loose_boundary(b'B1 x', b'B1')),
                        ('multipart_without_subtype', loose_multipart(b'multipart; boundary="B1"')),
                        ('multipart_like_type', loose_multipart(b'multipartx/mixed; boundary="B1"')),
                        ('multipart_without_delimiters', loose_multipart(b'multipart/mixed; boundary="B1"')),
                        ('qp_blank_soft_break', qp_blank_soft_break)):
        cases.append((name, 'virus', maker(EICAR)))
        cases.append((name + '_clean', 'clean', maker(CLEAN_FILE)))
    # Where the CR is dropped (or dovecot writes the zero byte as 0x80) the encoding "7bit..." is
    # unknown: not scanned, it goes, clean or not.
    cases.append(('cr_between_encodings', 'virus', part_header_lines(
        'cr encodings', attachment + b'Content-Transfer-Encoding: 7bit\rContent-Transfer-Encoding: base64')(EICAR)))
    cases.append(('nul_between_encodings', 'virus', part_header_lines(
        'nul encodings', attachment + b'Content-Transfer-Encoding: 7bit\0Content-Transfer-Encoding: base64')(EICAR)))
    # A damaged gzip stream (gzip -dc still writes its bytes) is not scanned: it goes, clean or not.
    cases.append(('gzip64_bad_crc', 'virus', gzip64_damaged(False)(EICAR)))
    cases.append(('gzip64_cut', 'virus', gzip64_damaged(True)(EICAR)))
    for name, kind, data in cases:
        with open(os.path.join(out, name + '.eml'), 'wb') as f:
            f.write(data)
        print(name, kind + (' bare' if re.search(b'\r(?!\n)', data) else ''))


def uu_blocks(text):
    # Classic blocks up to "end", Base64 ones ("begin-base64") up to "====".
    blocks, current, b64 = [], None, False
    for line in text.splitlines():
        if current is None:
            words = line.split()
            if len(words) >= 2 and words[0].lower() in ('begin', 'begin-base64') and words[1].isdigit():
                current, b64 = b'', words[0].lower() == 'begin-base64'
        elif line.strip() == ('====' if b64 else 'end'):
            blocks.append(current)
            current = None
        elif b64:
            current += base64_past_pad(line.encode('latin-1'))
        else:
            try:
                current += binascii.a2b_uu(line)
            except binascii.Error:
                pass
    if current is not None:
        blocks.append(current)
    return blocks


def yenc_data(lines):
    out = bytearray()
    for line in lines:
        escaped = False
        for ch in line:
            c = ord(ch)
            if escaped:
                out.append((c - 64 - 42) % 256)
                escaped = False
            elif ch == '=':
                escaped = True
            else:
                out.append((c - 42) % 256)
    return bytes(out)


def yenc_blocks(text):
    # Each block, and every block joined in order (the pieces of a post).
    blocks, current = [], None
    # Lines end at LF alone: yEnc data holds any other byte (0x85 too).
    for line in text.replace('\r\n', '\n').split('\n'):
        if line.lower().startswith('=ybegin'):
            current = []
        elif line.lower().startswith('=yend'):
            if current is not None:
                blocks.append(yenc_data(current))
            current = None
        elif current is not None and not line.lower().startswith('=ypart'):
            current.append(line)
    if current is not None:
        blocks.append(yenc_data(current))
    return blocks + [b''.join(blocks)] if len(blocks) > 1 else blocks


def base64_past_pad(raw):
    out = b''
    for piece in re.split(rb'=+', re.sub(rb'[^A-Za-z0-9+/=]', b'', raw)):
        piece = piece[:len(piece) // 4 * 4 + (len(piece) % 4 if len(piece) % 4 > 1 else 0)]
        try:
            out += base64.b64decode(piece + b'=' * (-len(piece) % 4))
        except binascii.Error:
            pass
    return out


def gunzip(data):
    # What gzip -dc writes: member after member, and what it wrote before
    # it stopped at damage (a wrong CRC, a cut stream) or trailing data.
    if data[:2] != b'\x1f\x8b':
        return b''
    return subprocess.run(['gzip', '-dc'], input=data, capture_output=True).stdout


def payloads(msg):
    # The part's content decoded by each of its transfer encodings.
    # The body's bytes as they came (8-bit bytes are kept escaped).
    raw = msg._payload if isinstance(msg._payload, str) else ''
    try:
        raw = raw.encode('ascii', 'surrogateescape')
    except UnicodeEncodeError:
        raw = raw.encode('latin-1', 'replace')
    encodings = msg.get_all('Content-Transfer-Encoding') or ['7bit']
    found = [msg.get_payload(decode=True) or b'']
    for encoding in encodings:
        # A header with 8-bit bytes comes as a Header object.
        encoding = str(encoding).strip().lower()
        if encoding == 'base64':
            found.append(base64_past_pad(raw))
        elif encoding in ('x-uue', 'uue', 'x-uuencode', 'uuencode'):
            found += uu_blocks(raw.decode('latin-1'))
        elif encoding in ('x-yencode', 'x-yenc'):
            found += yenc_blocks(raw.decode('latin-1'))
        elif encoding == 'quoted-printable':
            found.append(binascii.a2b_qp(raw))
            # Trailing blanks dropped first, as dovecot decodes: "= " is a soft break.
            found.append(binascii.a2b_qp(re.sub(rb'[ \t]+(?=\r?\n|$)', b'', raw)))
        elif encoding not in ('7bit', '8bit', 'binary'):
            # x-gzip64, and what a reader may take an unknown name for.
            decoded = base64_past_pad(raw)
            found.append(decoded)
            found.append(gunzip(decoded))
    return found


def message_body(msg):
    # The body of a message/* part as it came (python parses it as a message).
    raw = msg.get_payload()
    return raw[0].as_bytes() if isinstance(raw, list) else raw.encode('latin-1', 'replace')


def contents(msg, depth=0):
    if depth > 200:
        return
    if (msg.get_content_maintype() == 'message' and
            (msg.get('Content-Transfer-Encoding') or '').strip().lower() == 'x-gzip64'):
        # What a reader that knows x-gzip64 opens.
        inner = gunzip(base64_past_pad(message_body(msg)))
        for reading in readings(inner):
            yield from contents(message_from_bytes(reading, policy=policy.compat32), depth + 1)
    if msg.is_multipart():
        for part in msg.get_payload():
            yield from contents(part, depth + 1)
        return
    for payload in payloads(msg):
        yield payload
        text = payload.decode('latin-1')
        yield from uu_blocks(text)
        yield from yenc_blocks(text)
    if (msg.get_content_type() in ('application/pkcs7-mime', 'application/x-pkcs7-mime') or
            (msg.get_filename() or '').lower().endswith('.p7m')):
        # What "openssl cms -verify -noverify" gives back, read as a mail.
        opened = subprocess.run(['openssl', 'cms', '-verify', '-noverify', '-inform', 'DER'],
                                input=msg.get_payload(decode=True) or b'', capture_output=True).stdout
        if opened:
            yield opened
            yield from contents(message_from_bytes(opened, policy=policy.compat32), depth + 1)
    if msg.get_content_maintype() == 'message':
        inner = msg.get_payload(decode=True) or b''
        for reading in readings(inner):
            yield from contents(message_from_bytes(reading, policy=policy.compat32), depth + 1)


def last_content_headers(data):
    # Of Content headers named twice in one header block, the last one.
    lines = data.split(b'\n')
    keep, block, in_header = [True] * len(lines), {}, True
    for i, line in enumerate(lines):
        text = line.rstrip(b'\r')
        if text.startswith(b'--'):
            in_header, block = True, {}
            continue
        if not text:
            in_header, block = False, {}
            continue
        if in_header and b':' in text and text[:1] not in (b' ', b'\t'):
            name = text.split(b':', 1)[0].strip().lower()
            if name.startswith(b'content-'):
                if name in block:
                    keep[block[name]] = False
                block[name] = i
    return b'\n'.join(line for line, k in zip(lines, keep) if k)


def prefix_delimiters(data):
    # Delimiter lines matched by their start, as dovecot matches them.
    for boundary in set(re.findall(rb'boundary="([^"]+)"', data, re.I)):
        data = re.sub(rb'(?m)^--' + re.escape(boundary) + rb'(--)?[^\r\n]+', lambda m: b'--' + boundary + (m.group(1) or b''),
                      data)
    return data


def skip_non_header_lines(data):
    # Lines that are no header passed over inside header blocks (after a
    # delimiter line or at the top), up to the empty line.
    out, in_header = [], True
    boundaries = set(re.findall(rb'(?i)boundary[*0-9]*=[ \t]*"?([^"\s;]+)', data))
    for line in data.split(b'\n'):
        text = line.rstrip(b'\r')
        # A delimiter line (matched by its start); any other line of dashes
        # in a header block is no header.
        if any(text.startswith(b'--' + b) for b in boundaries) or (text.startswith(b'--') and not in_header):
            out.append(line)
            in_header = True
            continue
        if in_header and not text:
            in_header = False
        elif in_header and not re.match(rb'[!-9;-~]+:', text) and not (out and text[:1] in (b' ', b'\t')):
            continue
        out.append(line)
    return b'\n'.join(out)


def readings(data):
    # Each combination of the ways readers take a deviation.
    shapes = [data]
    for change in (lambda d: re.sub(rb'\r(?!\n)', b'\r\n', d), 
                   # a zero byte (0x80 once dovecot wrote it) that ends a header line
                   lambda d: re.sub(rb'[\0\x80](?=[A-Za-z-]+:)', b'\r\n', d),
                   prefix_delimiters, skip_non_header_lines,
                   # parameters separated by white space alone, as dovecot splits them
                   lambda d: re.sub(rb'"[ \t]+(?=[A-Za-z0-9*-]+=)', b'"; ', d),
                   kept_boundary_blanks,
                   # a bare boundary read as a token, up to its first blank, as dovecot reads it
                   lambda d: re.sub(rb'(?i)(boundary=)([^"\s;]+)[ \t][^;\r\n]*', rb'\1"\2"', d),
                   # comments in Content-Type values dropped, as dovecot reads them
                   lambda d: re.sub(rb'(?im)^Content-Type:[^\r\n]*',
                                    lambda m: re.sub(rb'[ \t]*\([^()\r\n]*\)', b'', m.group(0)), d)):
        shapes += [c for c in (change(d) for d in shapes) if c not in shapes]
    for shape in shapes:
        yield shape
        yield last_content_headers(shape)


def check(path):
    data = open(path, 'rb').read()
    end = b'END-POSTVELD-HEADER:\r\n'
    if end in data:
        data = data.split(end, 1)[1]
    found = EICAR in data or any(EICAR in c for r in readings(data)
                                 for c in contents(message_from_bytes(r, policy=policy.compat32)))
    print('infected' if found else 'clean')


if sys.argv[1] == 'make':
    make(sys.argv[2])
else:
    for path in sys.argv[2:]:
        check(path)
