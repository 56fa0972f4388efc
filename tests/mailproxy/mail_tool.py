"""Reads mails the way mail clients do (python's email package), for the
mail scanning tests.

  mail_tool.py parts FILE          headers of interest, then one line per leaf
                                   part: type, file name, size, SHA-256, and
                                   the text of text parts
  mail_tool.py save FILE NAME OUT  writes the decoded attachment NAME to OUT
  mail_tool.py text FILE           the decoded first text part

A spool file's header block (up to "END-POSTVELD-HEADER:") is skipped.
"""
import hashlib
import sys
from email import message_from_bytes, policy


def load(path):
    data = open(path, 'rb').read()
    end = b'END-POSTVELD-HEADER:\r\n'
    if end in data:
        data = data.split(end, 1)[1]
    return message_from_bytes(data, policy=policy.compat32)


def parts(path):
    msg = load(path)
    for name in ('Subject', 'X-Spam-Status', 'X-Spam-Flag', 'X-Spam-Level'):
        if msg.get(name) is not None:
            print('header', name + ':', msg.get(name))
    for part in msg.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b''
        print('part', part.get_content_type(), part.get_filename(), len(payload),
              hashlib.sha256(payload).hexdigest())
        if part.get_content_maintype() == 'text':
            print(payload.decode('latin-1'))
    print('defects', sum(len(p.defects) for p in msg.walk()))


def save(path, name, out):
    for part in load(path).walk():
        if part.get_filename() == name:
            open(out, 'wb').write(part.get_payload(decode=True))
            return
    sys.exit(1)


def text(path):
    for part in load(path).walk():
        if part.get_content_maintype() == 'text':
            sys.stdout.write((part.get_payload(decode=True) or b'').decode('latin-1'))
            return


if sys.argv[1] == 'parts':
    parts(sys.argv[2])
elif sys.argv[1] == 'text':
    text(sys.argv[2])
else:
    save(sys.argv[2], sys.argv[3], sys.argv[4])
