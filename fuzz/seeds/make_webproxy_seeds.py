#!/usr/bin/python3
"""Makes the seeds of the web proxy's fuzz targets from real clients:

- http_request: the bytes curl and Python's http.client send to a proxy (a
  listener here records them and answers 407 with Basic, NTLM and Digest
  challenges, so that curl's second requests carry credentials), for GET,
  HEAD, POST by length and chunked, CONNECT, FTP through the proxy, HTTP/1.0,
  the gateway's own pages, the front end's forwarding headers; plus
  pipelined and CHECKURL requests. Each seed starts with the target's flag
  byte.
- proxy_credentials: the Proxy-Authorization values of those requests.
- frontend_line: the in-band lines of the tests' fake front end.
- ftpgw_command: the command lines Python's ftplib sends (recorded on their
  way to Debian's pyftpdlib), and that server's replies.

Usage: make_webproxy_seeds.py CORPUSDIR (fuzz/corpus)
"""
import ftplib
import hashlib
import http.client
import os
import socket
import subprocess
import sys
import tempfile
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

corpus = sys.argv[1]
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "webproxy"))
import fake_front_end  # noqa: E402


def save(target, data):
    folder = os.path.join(corpus, target)
    os.makedirs(folder, exist_ok=True)
    name = "seed-" + hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- A proxy that records what clients send ---------------------------------

CHALLENGE = (b"HTTP/1.1 407 Proxy Authentication Required\r\n"
             b"Proxy-Authenticate: Basic realm=\"seeds\"\r\n"
             b"Proxy-Authenticate: NTLM\r\n"
             b"Proxy-Authenticate: Digest realm=\"seeds\", nonce=\"6e6f6e6365\", qop=\"auth\"\r\n"
             b"Content-Length: 0\r\n\r\n")
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def read_request(conn, buf):
    """One request head and body from conn; (bytes, rest) or (None, b"")."""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        buf += chunk
    head_end = buf.index(b"\r\n\r\n") + 4
    head = buf[:head_end].lower()
    need = head_end
    if b"transfer-encoding: chunked" in head:
        while b"\r\n0\r\n\r\n" not in buf[head_end - 2:]:
            buf += conn.recv(65536)
        need = buf.index(b"\r\n0\r\n\r\n", head_end - 2) + 7
    elif b"content-length:" in head:
        start = head.index(b"content-length:") + 15
        length = int(head[start:head.index(b"\r\n", start)])
        need = head_end + length
        while len(buf) < need:
            buf += conn.recv(65536)
    return buf[:need], buf[need:]


class Recorder:
    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.connection, args=(conn,), daemon=True).start()

    def connection(self, conn):
        record = []
        self.connections.append(record)
        buf = b""
        try:
            while True:
                request, buf = read_request(conn, buf)
                if request is None:
                    break
                record.append(request)
                if request.startswith(b"CONNECT"):
                    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                elif b"proxy-authorization:" in request.lower() or len(record) > 3:
                    conn.sendall(OK)
                else:
                    conn.sendall(CHALLENGE)
        except OSError:
            pass
        conn.close()


recorder = Recorder()
proxy = "http://127.0.0.1:%d" % recorder.port
curl_runs = [
    ["http://www.example.test/"],
    ["-I", "http://www.example.test/index.html?q=1&r=%41"],
    ["--proxy-user", "anna:secret", "http://www.example.test/a/b"],
    ["--proxy-ntlm", "--proxy-user", "anna:secret", "http://www.example.test/ntlm"],
    ["--proxy-digest", "--proxy-user", "anna:secret", "http://www.example.test/digest"],
    ["-0", "-A", "Mozilla/5.0 (Macintosh) AppleWebKit Safari/605.1.15", "http://www.example.test/old"],
    ["-d", "categories=news,games&tan=123456", "http://vigilox.gateway/elevateinline"],
    ["http://vigilox.gateway/_tproxy_toggle"],
    ["-d", "name=Anna&email=anna%40example.test&company=x", "http://vigilox.gateway/confirm?GUID=0123abcd"],
    ["-H", "Referer: http://www.example.test/back\"><x>", "http://vigilox.gateway/elevate"],
    ["http://vigilox.gateway/welcomeack"],
    ["-H", "Transfer-Encoding: chunked", "-d", "chunked body", "http://www.example.test/post"],
    ["-X", "PUT", "--data-binary", "0123456789", "http://user:pw@www.example.test:8080/put"],
    ["-p", "http://secure.example.test:443/"],
    ["ftp://ftp.example.test/pub/file.txt"],
    ["--proxy-user", "anna:secret", "ftp://bob:pw@ftp.example.test/pub/"],
    ["-H", "X-VEZ-Forwarded-For: 198.51.100.7", "-H", "X-VEZ-Protocol: https",
     "-H", "X-Authorized-User: anna", "http://www.example.test/fwd"],
    ["-H", "Proxy-Connection: keep-alive", "-H", "Range: bytes=0-99", "-A", "urlgrabber/3.10",
     "http://www.example.test/range"],
    ["http://[::1]:8080/v6", "http://www.example.test/second"],
]
for args in curl_runs:
    subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "10", "-x", proxy] + args,
                   stdin=subprocess.DEVNULL, check=False)

# Python's http.client through the proxy: absolute URLs and a Host header.
conn = http.client.HTTPConnection("127.0.0.1", recorder.port, timeout=10)
for method, url, body in [("GET", "http://www.example.test/py", None),
                          ("POST", "http://www.example.test/form", b"a=1&b=2"),
                          ("DELETE", "http://www.example.test/item/7", None)]:
    conn.request(method, url, body=body, headers={"Proxy-Authorization": "Basic YW5uYTpzZWNyZXQ="})
    conn.getresponse().read()
conn.close()
tunnel = http.client.HTTPConnection("127.0.0.1", recorder.port, timeout=10)
tunnel.set_tunnel("secure.example.test", 8443, headers={"Proxy-Authorization": "Basic YW5uYTpzZWNyZXQ="})
try:
    tunnel.connect()
except OSError:
    pass
tunnel.close()

credentials = set()
for record in recorder.connections:
    for request in record:
        save("http_request", b"\x02" + request)
        if b"x-vez-" in request.lower():
            # From the trusted front end, whose forwarding headers count.
            save("http_request", b"\x06" + request)
        for line in request.split(b"\r\n"):
            if line.lower().startswith(b"proxy-authorization:"):
                credentials.add(line.split(b":", 1)[1].strip())
    if len(record) > 1:
        save("http_request", b"\x02" + b"".join(record))
# Pipelined requests, CHECKURL and requests without Host on a transparent
# connection.
save("http_request", b"\x03GET /index.html HTTP/1.1\r\nUser-Agent: curl/7.88.1\r\n\r\n")
save("http_request", b"\x03CHECKURL www.example.test:443/ HTTP/1.1\r\n\r\n")
save("http_request", b"\x02GET http://a.test/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET http://b.test/ HTTP/1.1\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nTrailer: t\r\n\r\nHEAD http://c.test/ HTTP/1.0\r\n\r\n")

# --- Credentials ------------------------------------------------------------
credentials.add(b"Negotiate YIIBhwYGKwYBBQUCoIIBezCCAXegDTALBgkqhkiG9xIBAgKiggFkBIIBYGCCAVwGCSqGSIb3EgECAgEA")
credentials.add(b"Basic " + __import__("base64").b64encode(b"domain\\user:p\xe4ss:word"))
for value in credentials:
    save("proxy_credentials", value)

# --- Front-end lines --------------------------------------------------------
lines = [fake_front_end.first_line("192.0.2.10:80", 6000, 6001),
         fake_front_end.first_line("192.0.2.10:80", 0, 0),
         b"$ISAINFO secondary\r\n",
         b"$ISAINFO skip_request ssent=1234\r\n",
         b"$ISAINFO end_of_request ssent=77\r\n",
         b"$ISAINFO end_of_response csent=512 deny categories:games\r\n",
         b"$ISAINFO tunnel_request csent=64\r\n",
         b"$ISAINFO scan_request\r\n",
         b"$ISAINFO \"policy='two words'\" client=10.1.2.3:4000\r\n"]
for line in lines:
    save("frontend_line", line)
save("frontend_line", b"".join(lines))

# --- FTP command lines and replies ------------------------------------------
root = tempfile.mkdtemp()
with open(os.path.join(root, "file.txt"), "wb") as f:
    f.write(b"seed\n")
os.mkdir(os.path.join(root, "pub"))
auth = DummyAuthorizer()
auth.add_user("user", "pw", root, perm="elradfmw")


class Handler(FTPHandler):
    authorizer = auth


server = FTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2}, daemon=True).start()
ftp_port = server.socket.getsockname()[1]


def relay(client, upstream, record):
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            record.append(data)
            upstream.sendall(data)
    except OSError:
        pass
    try:
        upstream.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def ftp_session(actions):
    """Runs actions(ftp) over a relay; the client's and the server's bytes."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    sent, answered = [], []

    def accept():
        client, _ = listener.accept()
        upstream = socket.create_connection(("127.0.0.1", ftp_port))
        back = threading.Thread(target=relay, args=(upstream, client, answered))
        back.start()
        relay(client, upstream, sent)
        back.join()
        client.close()
        upstream.close()

    worker = threading.Thread(target=accept)
    worker.start()
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", listener.getsockname()[1], timeout=10)
    try:
        actions(ftp)
    finally:
        try:
            ftp.quit()
        except (ftplib.Error, OSError):
            ftp.close()
    worker.join()
    listener.close()
    return b"".join(sent), b"".join(answered)


def browse(ftp):
    ftp.login("user", "pw")
    ftp.pwd()
    ftp.cwd("pub")
    ftp.cwd("..")
    ftp.nlst()
    ftp.dir("-la", lambda line: None)
    ftp.retrbinary("RETR file.txt", lambda b: None)
    ftp.storbinary("STOR up.txt", __import__("io").BytesIO(b"upload"))
    ftp.size("file.txt")
    ftp.sendcmd("TYPE A")
    ftp.sendcmd("SYST")
    try:
        ftp.sendcmd("MDTM /../file.txt")
    except ftplib.Error:
        pass


def refused_login(ftp):
    # The proxy's own login form: "user@host:port"; the server refuses it.
    try:
        ftp.login("user@ftp.example.test:2121", "secret")
    except ftplib.Error:
        pass


def active_port(ftp):
    ftp.login("user", "pw")
    ftp.set_pasv(False)
    ftp.retrlines("LIST", lambda line: None)
    ftp.sendcmd("FEAT")


for actions in (browse, refused_login, active_port):
    try:
        sent, answered = ftp_session(actions)
    except (ftplib.Error, OSError) as error:
        print("ftp session %s: %r" % (actions.__name__, error), file=sys.stderr)
        continue
    save("ftpgw_command", b"\x00" + sent)
    save("ftpgw_command", b"\x01" + answered)
save("ftpgw_command", b"\x00USER anna:secret@ftp.example.test:21\r\nPASS s3cret\r\nPORT 127,0,0,1,4,1\r\n"
     b"LIST -la -R /pub\r\nNLST  -a\r\nRETR ../etc/passwd\r\n")
save("ftpgw_command", b"\x01230-first line\r\n123 digits inside\r\n230-repeated code\r\n230 last\r\n"
     b"227 Entering Passive Mode (127,0,0,1,19,137)\r\n150 Opening BINARY mode data connection for f (5 bytes).\r\n")
server.close_all()
