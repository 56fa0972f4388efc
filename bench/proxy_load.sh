#!/usr/bin/env bash
# Load comparison of the HTTP proxy: wrk against one local nginx directly,
# through vigilox_l64 (scanning off and on), through tinyproxy and through
# squid, at 64 connections. Two sets of objects: random bytes of 1 KiB,
# 100 KiB and 10 MiB, which the engine's header check passes unscanned, and
# objects it does scan: PDF bodies of the same sizes, a ZIP of text and a
# tar.gz of text (about 1 MiB of text each). Prints requests per second and
# the 99th-percentile latency of each row.
#
# Everything runs on 127.0.0.1 with free ports, its own configuration and a
# temporary directory; the script stops what it started by PID. Needs nginx,
# tinyproxy, squid, wrk, zip, tar and gzip (tools/install-deps.sh) and a
# built program:
#
#   bench/proxy_load.sh [-d SECONDS] [-c CONNECTIONS] [-b BUILD_DIR]
#
# BUILD_DIR (default build/release) holds vigilox_l64 and
# platform/zorvekq7/{full/libQ7_l64.so,Q7Sigs.vdb}. Use an optimised build without
# sanitizers for figures worth comparing.

set -euo pipefail

duration=10
connections=64
build=build/release
while getopts "d:c:b:" opt; do
  case $opt in
    d) duration=$OPTARG ;;
    c) connections=$OPTARG ;;
    b) build=$OPTARG ;;
    *) echo "usage: $0 [-d seconds] [-c connections] [-b build-dir]" >&2; exit 2 ;;
  esac
done

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
for tool in nginx tinyproxy squid wrk curl python3 zip tar gzip; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (tools/install-deps.sh)" >&2; exit 1; }
done
[ -x "$build/vigilox_l64" ] || { echo "missing: $build/vigilox_l64" >&2; exit 1; }

work=$(mktemp -d /tmp/proxy_load.XXXXXX)
chmod 755 "$work"
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
origin_pid=
cleanup() {
  stop_all
  if [ -n "$origin_pid" ]; then kill "$origin_pid" 2>/dev/null || true; wait "$origin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  local port=$1 tries=0
  until python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$port)))" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 300 ] || { echo "nothing listens on port $port" >&2; return 1; }
    sleep 0.1
  done
}

# --- The origin: nginx with the objects ---
mkdir -p "$work/nginx/html" "$work/nginx/tmp" "$work/text"
head -c 1024 /dev/urandom >"$work/nginx/html/1k"
head -c 102400 /dev/urandom >"$work/nginx/html/100k"
head -c 10485760 /dev/urandom >"$work/nginx/html/10m"
# Scanned: "%PDF" ahead of random bytes, and archives of text.
for object in 1k 100k 10m; do
  { printf '%%PDF-1.4\n'; tail -c +10 "$work/nginx/html/$object"; } >"$work/nginx/html/pdf-$object"
done
python3 - "$work/text" <<'PY'
import random, sys
words = [''.join(random.Random(i).choices('etaoinshrdlucmfwyp', k=1 + i % 9)) for i in range(5000)]
r = random.Random(1)
for name in ('notes.txt', 'more.txt'):
    with open(sys.argv[1] + '/' + name, 'w') as f:
        size = 0
        while size < 512 * 1024:
            line = ' '.join(r.choice(words) for _ in range(12)) + '\n'
            f.write(line)
            size += len(line)
PY
(cd "$work/text" && zip -q "$work/nginx/html/text.zip" notes.txt more.txt && tar czf "$work/nginx/html/text.tar.gz" notes.txt more.txt)
random_objects="1k 100k 10m"
scanned_objects="pdf-1k pdf-100k pdf-10m text.zip text.tar.gz"
origin_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  keepalive_requests 1000000;
  sendfile on;
  server {
    listen 127.0.0.1:$origin_port;
    root $work/nginx/html;
    default_type application/octet-stream;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
origin_pid=$!
wait_port "$origin_port"

# --- The proxies ---
start_tinyproxy() {
  local port=$1
  mkdir -p "$work/tinyproxy"
  cat >"$work/tinyproxy/tinyproxy.conf" <<EOF
Port $port
Listen 127.0.0.1
Timeout 600
MaxClients 1024
LogLevel Critical
LogFile "$work/tinyproxy/tinyproxy.log"
Allow 127.0.0.1
DisableViaHeader Yes
EOF
  tinyproxy -d -c "$work/tinyproxy/tinyproxy.conf" >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$port"
}

start_squid() {
  local port=$1
  mkdir -p "$work/squid"
  chmod 777 "$work/squid"
  cat >"$work/squid/squid.conf" <<EOF
http_port 127.0.0.1:$port
acl localnet src 127.0.0.1/32
http_access allow localnet
http_access deny all
cache deny all
cache_mem 8 MB
access_log none
cache_log $work/squid/cache.log
pid_filename $work/squid/squid.pid
coredump_dir $work/squid
max_filedescriptors 4096
shutdown_lifetime 1 seconds
EOF
  squid -N -f "$work/squid/squid.conf" >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$port"
}

# The installation tree of the service: factory configuration, response
# pages, the engine and its database, and a rule that lets the proxy reach
# the origin on loopback (refused as a target otherwise); the access log
# stays on.
start_vigilox() {
  local port=$1 scanning=$2 tree="$work/vigilox-$2"
  mkdir -p "$tree/bin" "$tree/conf" "$tree/zorvekq7"
  cp "$build/vigilox_l64" "$tree/bin/"
  cp "$source_dir/config/vigilox.conf" "$tree/conf/"
  mkdir -p "$tree/image"
  cp -r "$source_dir/access/messages" "$tree/image/messages"
  # Every configuration load reads the report page's template.
  mkdir -p "$tree/image/report"
  cp "$source_dir/reports/templates/report_template.html" "$tree/image/report/"
  ln -sf "$build/platform/zorvekq7/full/libQ7_l64.so" "$tree/zorvekq7/libQ7_l64.so"
  cp "$build/platform/zorvekq7/Q7Sigs.vdb" "$tree/zorvekq7/"
  cat >"$tree/conf/local.conf" <<EOF
hostname bench.example.test
<HTTP_PROXY>
HTTP_ADDR 127.0.0.1
HTTP_PORT $port
</HTTP_PROXY>
<SCANNER>
enable $scanning
</SCANNER>
<ACCESS>
<PERMISSIONS>
<permission_all>
<URLS>
900 allow url http://127.0.0.1:$origin_port
</URLS>
</permission_all>
</PERMISSIONS>
</ACCESS>
EOF
  (cd "$tree" && exec "$tree/bin/vigilox_l64" -run >"$tree/out.log" 2>&1) &
  pids+=($!)
  wait_port "$port"
  # Sessions are served once the virus engine has loaded.
  local tries=0
  until curl -sf -o /dev/null -x "http://127.0.0.1:$port" "http://127.0.0.1:$origin_port/1k"; do
    tries=$((tries + 1))
    [ $tries -lt 600 ] || { echo "vigilox_l64 does not answer; see $tree/out.log" >&2; tail -5 "$tree/out.log" >&2; return 1; }
    sleep 0.1
  done
}

# One wrk run: prints "<req/s> <p99>". proxy empty: straight to nginx.
run_wrk() {
  local proxy=$1 object=$2 target script="$work/request.lua"
  if [ -z "$proxy" ]; then
    target="http://127.0.0.1:$origin_port/$object"
    : >"$script"
  else
    target="http://127.0.0.1:$proxy/"
    cat >"$script" <<EOF
wrk.path = "http://127.0.0.1:$origin_port/$object"
wrk.headers["Host"] = "127.0.0.1:$origin_port"
EOF
  fi
  wrk -t2 -c"$connections" -d"${duration}s" --timeout 30s --latency -s "$script" "$target" 2>&1 |
    awk '/Requests\/sec:/ { rps = $2 } /^ +99%/ { p99 = $2 } /Non-2xx/ { bad = $NF }
         END { printf "%s %s%s\n", rps, p99, (bad != "" ? " (non-2xx: " bad ")" : "") }'
}

row() {
  local name=$1 proxy=$2 object
  for object in $random_objects $scanned_objects; do
    printf "%-22s %-12s %s\n" "$name" "$object" "$(run_wrk "$proxy" "$object")"
  done
}

echo "wrk -t2 -c$connections -d${duration}s; columns: target, object, req/s, p99"
echo "random objects: $random_objects (not scanned); scanned objects: $scanned_objects"
ls -l "$work/nginx/html" | awk 'NR > 1 { printf "  %-12s %10d bytes\n", $NF, $5 }'
row direct ""
port=$(free_port); start_vigilox "$port" no; row "vigilox scanning off" "$port"; stop_all
port=$(free_port); start_vigilox "$port" yes; row "vigilox scanning on" "$port"; stop_all
port=$(free_port); start_tinyproxy "$port"; row tinyproxy "$port"; stop_all
port=$(free_port); start_squid "$port"; row squid "$port"; stop_all
