# Writes a mail of N tiny text/plain parts in one multipart/mixed (default
# 40,000: about 1.8 MB) with the relay's envelope lines, for
# antispam_scanfile:  python3 bench/make_manypart_mail.py <file> [N]
import sys
n = int(sys.argv[2]) if len(sys.argv) > 2 else 40000
head = (b'MAIL-FROM:<sender@example.com>\r\nRCPT-TO:<rcpt@example.net>\r\nFROM-HOST-IP:192.0.2.25\r\n'
        b'END-POSTVELD-HEADER:\r\n'
        b'Received: from mx.example.com ([192.0.2.25]) by gw; Tue, 3 Mar 2026 10:00:00 +0000\r\n'
        b'From: Sender <sender@example.com>\r\nTo: rcpt@example.net\r\nSubject: Many parts\r\n'
        b'Date: Tue, 3 Mar 2026 08:00:00 +0000\r\nMIME-Version: 1.0\r\n'
        b'Content-Type: multipart/mixed; boundary="b"\r\n\r\n')
parts = b''.join(b'--b\r\nContent-Type: text/plain\r\n\r\npart %d\r\n' % i for i in range(n))
open(sys.argv[1], 'wb').write(head + parts + b'--b--\r\n')
