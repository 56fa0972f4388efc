"""Mails that hide the EICAR test file where only a mail reader looks, and
their clean twins, built with python's email package; and a check of a
delivered mail as a reader opens it.

  road_mails.py make DIR    writes DIR/<name>.eml for every case and prints
                            one line per case: "<name> virus" or
                            "<name> clean"
  road_mails.py check FILE  prints "infected" when any decoded part of the
                            mail holds EICAR (message parts opened, however
                            deep, message/partial bodies read as messages,
                            uuencoded blocks of text parts decoded, the raw
                            bytes looked at too), else "clean"

A spool file's header block (up to "END-POSTVELD-HEADER:") is skipped.
"""
import binascii
import os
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
    for name, kind, data in cases:
        with open(os.path.join(out, name + '.eml'), 'wb') as f:
            f.write(data)
        print(name, kind)


def uu_blocks(text):
    blocks, current = [], None
    for line in text.splitlines():
        if current is None:
            words = line.split()
            if len(words) >= 2 and words[0].lower() == 'begin' and words[1].isdigit():
                current = b''
        elif line.strip().lower() == 'end':
            blocks.append(current)
            current = None
        else:
            try:
                current += binascii.a2b_uu(line)
            except binascii.Error:
                pass
    if current is not None:
        blocks.append(current)
    return blocks


def contents(msg, depth=0):
    if depth > 200:
        return
    if msg.is_multipart():
        for part in msg.get_payload():
            yield from contents(part, depth + 1)
        return
    payload = msg.get_payload(decode=True) or b''
    yield payload
    if msg.get_content_maintype() == 'message':
        yield from contents(message_from_bytes(payload, policy=policy.compat32), depth + 1)
    if msg.get_content_type() == 'text/plain':
        yield from uu_blocks(payload.decode('latin-1'))


def check(path):
    data = open(path, 'rb').read()
    end = b'END-POSTVELD-HEADER:\r\n'
    if end in data:
        data = data.split(end, 1)[1]
    found = EICAR in data or any(EICAR in c for c in contents(message_from_bytes(data, policy=policy.compat32)))
    print('infected' if found else 'clean')


if sys.argv[1] == 'make':
    make(sys.argv[2])
else:
    check(sys.argv[2])
