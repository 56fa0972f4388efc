#!/usr/bin/env bash
# POP3 retrieval through the proxy against the same retrieval straight from
# the server, in one run: a private dovecot on 127.0.0.1 with a mailbox of
# N mails of about 100 KiB (a text part and a base64 attachment of random
# bytes, which the scan decodes and hands to the engine), read once
# directly and once through vigilox_l64's POP3 proxy with virus scanning
# on. Prints mails per second and the time of one RETR for each, and the
# latency the proxy adds per mail.
#
# Needs dovecot (dovecot-pop3d, dovecot-imapd) and python3 (tools/install-deps.sh) and a built
# program:
#
#   bench/pop3_retr.sh [-n MAILS] [-b BUILD_DIR]
#
# BUILD_DIR (default build/release) holds vigilox_l64 and
# platform/zorvekq7/{full/libQ7_l64.so,Q7Sigs.vdb}. Use an optimised build
# without sanitizers for figures worth comparing.

set -euo pipefail

mails=1000
build=build/release
while getopts "n:b:" opt; do
  case $opt in
    n) mails=$OPTARG ;;
    b) build=$OPTARG ;;
    *) echo "usage: $0 [-n mails] [-b build-dir]" >&2; exit 2 ;;
  esac
done

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
python=/usr/bin/python3
command -v dovecot >/dev/null || { echo "missing: dovecot (tools/install-deps.sh)" >&2; exit 1; }
[ -x "$build/vigilox_l64" ] || { echo "missing: $build/vigilox_l64" >&2; exit 1; }

work=$(mktemp -d /tmp/pop3_retr.XXXXXX)
chmod 755 "$work"
vigilox_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$vigilox_pid" ]; then kill "$vigilox_pid" 2>/dev/null || true; wait "$vigilox_pid" 2>/dev/null || true; fi
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  $python -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  local port=$1 tries=0
  until $python -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$port)))" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 600 ] || { echo "nothing listens on port $port" >&2; return 1; }
    sleep 0.1
  done
}

# --- The mailbox ---
$python - "$work/dovecot/home/bench/Maildir/cur" "$mails" <<'PY'
import base64, os, random, sys
out, count = sys.argv[1], int(sys.argv[2])
os.makedirs(out, exist_ok=True)
r = random.Random(7)
for n in range(count):
    data = base64.encodebytes(r.randbytes(74 * 1024)).replace(b"\n", b"\r\n")
    mail = (b"From: Alice <alice@example.test>\r\nTo: bench@example.test\r\nSubject: bench %d\r\n"
            b"Message-ID: <b%d@example.test>\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
            % (n, n) + b"Hello, the attached data.\r\n" * 40 +
            b"--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" + data + b"--b1--\r\n")
    with open(os.path.join(out, "%d.M%dP1.bench:2,S" % (1000000 + n, n)), "wb") as f:
        f.write(mail)
PY
du -sh "$work/dovecot/home/bench/Maildir/cur" | awk '{print "mailbox: '"$mails"' mails, " $1}'

# --- dovecot, stopped when descriptor 3 closes ---
mkfifo "$work/dovecot.in"
$python "$source_dir/tests/mailproxy/dovecot_peer.py" "$work/dovecot" bench secret <"$work/dovecot.in" >"$work/dovecot.ports" &
exec 3>"$work/dovecot.in"
until [ -s "$work/dovecot.ports" ]; do sleep 0.1; done
read -r word pop3_port imap_port <"$work/dovecot.ports"
[ "$word" = PORTS ] || { echo "dovecot did not start" >&2; exit 1; }

# --- vigilox_l64 with the POP3 proxy, scanning on ---
proxy_port=$(free_port)
tree="$work/vigilox"
mkdir -p "$tree/bin" "$tree/conf" "$tree/zorvekq7" "$tree/image/report"
cp "$build/vigilox_l64" "$tree/bin/"
cp "$source_dir/config/vigilox.conf" "$tree/conf/"
cp -r "$source_dir/access/messages" "$tree/image/messages"
cp "$source_dir/reports/templates/report_template.html" "$tree/image/report/"
ln -sf "$build/platform/zorvekq7/full/libQ7_l64.so" "$tree/zorvekq7/libQ7_l64.so"
cp "$build/platform/zorvekq7/Q7Sigs.vdb" "$tree/zorvekq7/"
cat >"$tree/conf/local.conf" <<CONF
hostname bench.example.test
<SERVICES>
http no
ftp no
pop3 yes
</SERVICES>
<HTTP_PROXY>
HTTP_ADDR 127.0.0.1
HTTP_PORT $(free_port)
</HTTP_PROXY>
<FTP_PROXY>
FTP_ADDR 127.0.0.1
FTP_PORT $(free_port)
</FTP_PROXY>
<WEBAPI_SERVER>
LISTEN $(free_port)
</WEBAPI_SERVER>
<REMOTEMANAGER>
PORT $(free_port)
</REMOTEMANAGER>
<SCANNER>
enable yes
</SCANNER>
<POP3_PROXY>
POP3_ADDR 127.0.0.1
POP3_PORT $proxy_port
POP3_SERVER 127.0.0.1
POP3_SERVER_PORT $pop3_port
SCANNER_RULE simplescan
</POP3_PROXY>
CONF
(cd "$tree" && exec "$tree/bin/vigilox_l64" -run >"$tree/out.log" 2>&1 </dev/null) &
vigilox_pid=$!
wait_port "$proxy_port"

# --- One run each ---
direct=$($python "$source_dir/bench/pop3_retr_time.py" "$pop3_port" bench secret direct)
proxied=$($python "$source_dir/bench/pop3_retr_time.py" "$proxy_port" bench secret proxy)
echo "$direct"
echo "$proxied"
$python - "$direct" "$proxied" <<'PY'
import re, sys
def figures(line):
    rate = float(re.search(r"([\d.]+) mails/s", line).group(1))
    mean = float(re.search(r"mean +([\d.]+) ms", line).group(1))
    return rate, mean
d, p = figures(sys.argv[1]), figures(sys.argv[2])
print("proxy / direct: %.2f of the mails/s; added latency per mail %.2f ms (mean)" % (p[0] / d[0], p[1] - d[1]))
PY
