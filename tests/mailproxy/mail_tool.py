"""Reads mails the way mail clients do (python's email package), for the
mail scanning tests.

  mail_tool.py parts FILE          headers of interest, then one line per leaf
                                   part: type, file name, size, SHA-256, and
                                   the text of text parts
  mail_tool.py save FILE NAME OUT  writes the decoded attachment NAME to OUT
  mail_tool.py text FILE           the decoded first text part
  mail_tool.py eicar FILE TYPE CTE [FILE TYPE CTE]...
                                   for each fetched body part FILE (content
                                   type TYPE, transfer encoding CTE), opened
                                   as a mail client opens it (decoded,
                                   forwarded messages and multiparts walked,
                                   zip archives unpacked): one line
                                   "N found WHERE" for every EICAR test
                                   string in it, then "N done" (N counts the
                                   parts from 0)

A spool file's header block (up to "END-POSTVELD-HEADER:") is skipped.
"""
import binascii
import gzip
import hashlib
import io
import quopri
import re
import sys
import zipfile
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


EICAR = b'EICAR-STANDARD-ANTIVIRUS-TEST-FILE'


def decode(data, cte):
    cte = cte.lower()
    if cte == 'base64':
        return binascii.a2b_base64(b''.join(data.split()))
    if cte == 'quoted-printable':
        return quopri.decodestring(data)
    if cte == 'x-gzip64':
        return gzip.decompress(binascii.a2b_base64(b''.join(data.split())))
    if cte in ('x-uuencode', 'uuencode'):
        out = b''
        for line in data.splitlines()[1:]:
            if line.strip() in (b'end', b''):
                break
            try:
                out += binascii.a2b_uu(line)
            except binascii.Error:
                pass  # a line of text before the file
        return out
    return data


def find_in_bytes(data, where, found):
    if data.startswith(b'PK'):
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                for name in z.namelist():
                    find_in_bytes(z.read(name), where + '/' + name, found)
            return
        except zipfile.BadZipFile:
            pass
    if EICAR in data:
        found.append(where)
    # uuencode's Base64 form in a text, as uudecode reads it.
    for block in re.findall(rb'(?m)^begin-base64 [0-7]{3,4} .*\r?\n((?:.*\r?\n)*?)====', data):
        try:
            find_in_bytes(binascii.a2b_base64(b''.join(block.split())), where + '/begin-base64', found)
        except binascii.Error:
            pass


def find_in_message(msg, where, found):
    cte = (msg.get('Content-Transfer-Encoding') or '7bit').strip().lower()
    if msg.get_content_type() == 'message/rfc822' and cte not in ('7bit', '8bit', 'binary'):
        # python reads such a part as a message without decoding it first
        raw = msg.get_payload()
        raw = raw[0].as_bytes() if isinstance(raw, list) else raw.encode('latin-1')
        find_in_part(decode(raw, cte), 'message/rfc822', '7bit', where, found)
        return
    if msg.is_multipart():
        for n, part in enumerate(msg.get_payload()):
            find_in_message(part, '%s.%d' % (where, n + 1), found)
        return
    find_in_bytes(msg.get_payload(decode=True) or b'', where, found)


def find_in_part(data, ctype, cte, where, found):
    find_in_bytes(data, where + ':raw', found)
    data = decode(data, cte)
    if ctype.lower().startswith(('message/', 'multipart/')):
        head = b'' if ctype.lower().startswith('message/') else b'Content-Type: ' + ctype.encode() + b'\r\n\r\n'
        find_in_message(message_from_bytes(head + data, policy=policy.compat32), where, found)
    else:
        find_in_bytes(data, where, found)


def eicar(triples):
    for n in range(0, len(triples), 3):
        path, ctype, cte = triples[n:n + 3]
        found = []
        find_in_part(open(path, 'rb').read(), ctype, cte, 'part', found)
        for where in found:
            print(n // 3, 'found', where)
        print(n // 3, 'done')


if sys.argv[1] == 'parts':
    parts(sys.argv[2])
elif sys.argv[1] == 'text':
    text(sys.argv[2])
elif sys.argv[1] == 'eicar':
    eicar(sys.argv[2:])
else:
    save(sys.argv[2], sys.argv[3], sys.argv[4])
