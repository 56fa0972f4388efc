#!/usr/bin/env bash
# One-run load comparison of the HTTP proxy with its peers: wrk against one
# local nginx directly, then through vigilox_l64 (factory configuration,
# scanning on), e2guardian, squid, tinyproxy and squid -> c-icap -> clamd.
# The objects start with "%PDF" (1 KiB, 100 KiB, 10 MiB), so that both we
# and the squid -> c-icap -> clamd chain scan them. All proxies run for the
# whole bench. Each row takes several samples (-s); in every sample each
# target (the origin alone and every proxy) runs wrk once, in turn, and
# each sample starts one target further on, so that a change of the
# machine's load between samples reaches every target alike. Per target a
# row prints the median req/s with the spread of the samples, the ratio to
# the origin alone, the median 99th-percentile latency with its spread,
# the slowest download of each sample over that sample's median download
# (wrk's maximum over its 50th percentile; median and spread), and for us
# the largest resident set seen during the row. The rows: each
# object with the client at normal priority; the 10 MiB row again with the
# client at nice -10 (where allowed); every object row again beside busy
# processes (-B, "yes" each), with the share of the rate each proxy keeps.
# For us also: our resident set before the rows and after the object rows
# (once the load has gone); a row of 1 KiB objects with every rotated name
# of the proxy log's day taken, with its share of the plain 1 KiB row; and
# a last row of many keep-alive connections (req/s, p99, threads, RSS).
# Every object row also prints, per target, the processor time its
# processes (and their children) used per download: median (spread) over
# the samples, and our line our rate over e2guardian's in each sample (the
# two run next to each other in every sample). e2guardian runs with its
# content scanners off: it relays
# unscanned, and its rows say so. The header names vigilox_l64's build type.
#
# Everything runs on 127.0.0.1 with free ports, each program with its own
# configuration directory below one temporary directory; clamd gets a tiny
# database of its own (the EICAR test signature) and never updates. The
# script stops what it started by PID. A peer that cannot be set up here is
# named in the output and skipped.
#
#   bench/proxy_load.sh [-d SECONDS] [-s SAMPLES] [-c CONNECTIONS] [-t THREADS] [-k KEEPALIVE] [-b BUILD_DIR]
#                       [-p PEERS] [-o OBJECTS] [-C CPUS] [-L CPUS] [-B BURNERS] [-N] [-q]
#
# -d seconds per sample (default 10), -s samples per row (3), -q a quick run
# (3 s, one sample), -c the connections of the object rows (64), -t wrk's
# threads of the 1 KiB and 100 KiB rows (4; see below), -k the connections of the keep-alive row (2000, 0 leaves it
# out), -p the peers to run (default "vigilox e2guardian squid tinyproxy
# squid-av"), -o the objects of the object rows (default "pdf-1k pdf-100k
# pdf-10m"), -C the processors every proxy is pinned to (taskset list;
# default the first quarter of the processors the script may run on, or
# all on fewer than 4), -L the processors of wrk and nginx (default the
# script's other processors; unpinned when -C takes them all), -B the busy
# processes of the rows beside them (4; 0 leaves those rows out), -N leaves
# the row with the client at nice -10 out. Every
# row line ends with the machine's load averages at the row's end.
#
# Fair places for every proxy: each runs pinned to the same processors and
# in a session of its own, as a service started by init does (e2guardian
# makes one itself). With the kernel's automatic task groups (on in most
# distributions), a session is one group and the scheduler shares the
# processors between groups first: a proxy left in the script's session
# shares one group's share with wrk, nginx and the busy processes, while
# one in its own session gets a share of its own (10 MiB through us in the
# script's session, machine under load: p99 4-8 s, the client starved by
# our threads within the group). wrk and nginx run on processors of their
# own (-L), so that proxy threads never take the client's place.
#
# The proxies get a quarter of the processors and wrk and nginx the rest,
# so that the proxies set the pace of every row. With the proxies on all
# but two processors, wrk and nginx on the other two were the bottleneck:
# at 100 KiB the gateway's rate equalled the origin's alone (8 processors,
# quiet: direct 16,706 req/s, gateway 17,641), and the row compared the
# client's speed, not the proxies'; on two processors of eight against six
# for wrk and nginx, the origin alone makes 50,213 req/s and the proxies
# 4,500-10,600.
#
# wrk gets 4 threads for the 1 KiB and 100 KiB rows, and one thread per
# connection for the 10 MiB rows. A wrk thread serves its connections from
# one event loop and keeps reading a socket for as long as the sender
# refills it (8 KiB at a time): with 4 threads and 64 connections each
# thread takes one 10 MiB download to its end while its other connections
# wait unread, so the latency tail of that row measured which connections
# wrk starved, not the proxy (an off-CPU profile of the proxy: every wait of
# a second or more was a send waiting for the client to read; nginx alone
# shows the same tail). With a thread of its own each connection is read
# as soon as data arrives, and the p99 is the proxy's. The client runs at
# normal priority in every row but the second 10 MiB row, where it runs
# ahead of the servers (nice -10): there busy proxy threads cannot starve
# it, and the difference between the two rows shows how much of the tail
# is the client's.
#
# BUILD_DIR (default build/release) holds vigilox_l64
# and platform/zorvekq7/{full/libQ7_l64.so,Q7Sigs.vdb}. Use an optimised
# build without sanitizers for figures worth comparing.
#
# e2guardian, c-icap, libc-icap-mod-virus-scan and clamav-daemon are the
# bench packages of tools/install-deps.sh, not the tests': they bring
# clamav-freshclam, whose service fetches virus databases from the Internet.
# Install them with `source tools/install-deps.sh; vx_install_bench_deps`,
# which leaves every peer service (freshclam's too) stopped and disabled.

set -euo pipefail

duration=10
samples=3
connections=64
wrk_threads=4
keepalive=2000
build=build/release
peers="vigilox e2guardian squid tinyproxy squid-av"
objects="pdf-1k pdf-100k pdf-10m"
processors=$(nproc)
cpus=$(python3 "$(dirname "$0")/cpu_sets.py" servers)
load_cpus=
burners=4
nice_row=1
while getopts "d:s:c:t:k:b:p:o:C:L:B:Nq" opt; do
  case $opt in
    d) duration=$OPTARG ;;
    s) samples=$OPTARG ;;
    c) connections=$OPTARG ;;
    t) wrk_threads=$OPTARG ;;
    k) keepalive=$OPTARG ;;
    b) build=$OPTARG ;;
    p) peers=$OPTARG ;;
    o) objects=$OPTARG ;;
    C) cpus=$OPTARG ;;
    L) load_cpus=$OPTARG ;;
    B) burners=$OPTARG ;;
    N) nice_row=0 ;;
    q) duration=3; samples=1 ;;
    *) echo "usage: $0 [-d seconds] [-s samples] [-c connections] [-t wrk threads] [-k keep-alive connections] [-b build-dir] [-p peers] [-o objects] [-C cpus] [-L cpus] [-B busy processes] [-N] [-q]" >&2; exit 2 ;;
  esac
done

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
[ -n "$load_cpus" ] || load_cpus=$(python3 "$source_dir/bench/cpu_sets.py" rest "$cpus")
# wrk and nginx: on the processors of -L (nothing when none is left).
load_pin=
[ -z "$load_cpus" ] || load_pin="taskset -c $load_cpus"
for tool in nginx wrk curl python3 taskset setsid; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (tools/install-deps.sh)" >&2; exit 1; }
done
[ -x "$build/vigilox_l64" ] || { echo "missing: $build/vigilox_l64" >&2; exit 1; }
# Thousands of connections on both sides.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/proxy_load.XXXXXX)
chmod 755 "$work"
pids=()
burner_pids=()
# The PIDs each target's start recorded (processor time per download).
declare -A target_roots=()
stop_burners() {
  local pid
  for pid in "${burner_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${burner_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  burner_pids=()
}
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # e2guardian's own process may outlive the one started: stopped by its
  # PID file, waited for up to 10 s.
  if [ -f "$work/e2guardian/e2guardian.pid" ]; then
    pid=$(cat "$work/e2guardian/e2guardian.pid")
    rm -f "$work/e2guardian/e2guardian.pid"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
origin_pid=
cleanup() {
  stop_burners
  stop_all
  if [ -n "$origin_pid" ]; then kill "$origin_pid" 2>/dev/null || true; wait "$origin_pid" 2>/dev/null || true; fi
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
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
# Waits until a request for the 1 KiB object through the proxy on port
# succeeds (engines load their databases first).
wait_answer() {
  local port=$1 tries=0
  until curl -sf -m 10 -o /dev/null -x "http://127.0.0.1:$port" "http://127.0.0.1:$origin_port/pdf-1k"; do
    tries=$((tries + 1))
    [ $tries -lt 600 ] || return 1
    sleep 0.1
  done
}

# --- The origin: nginx with the objects ---
mkdir -p "$work/nginx/html" "$work/nginx/tmp"
# "%PDF" ahead of random bytes: a type both scanners look into.
for spec in 1k:1024 100k:102400 10m:10485760; do
  { printf '%%PDF-1.4\n'; head -c $((${spec#*:} - 9)) /dev/urandom; } >"$work/nginx/html/pdf-${spec%%:*}"
done
origin_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
worker_rlimit_nofile 20000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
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
$load_pin nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
origin_pid=$!
target_roots[direct]=$origin_pid
wait_port "$origin_port"


# --- The proxies. Each start_* prints nothing and returns 0 once the proxy
# answers on its port, or prints why it cannot run here and returns 1. Each
# program of a proxy runs through $pinned: in a session of its own (setsid
# runs it in place, so $! stays its PID) on the processors of -C. ---
pinned="setsid taskset -c $cpus"
start_tinyproxy() {
  local port=$1
  command -v tinyproxy >/dev/null || { echo "tinyproxy is not installed"; return 1; }
  mkdir -p "$work/tinyproxy"
  cat >"$work/tinyproxy/tinyproxy.conf" <<EOF
Port $port
Listen 127.0.0.1
Timeout 600
MaxClients 4096
LogLevel Critical
LogFile "$work/tinyproxy/tinyproxy.log"
Allow 127.0.0.1
DisableViaHeader Yes
EOF
  $pinned tinyproxy -d -c "$work/tinyproxy/tinyproxy.conf" >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$port" && wait_answer "$port" || { echo "tinyproxy does not answer"; return 1; }
}

# squid; with an ICAP port, its responses go through that RESPMOD service.
start_squid() {
  local port=$1 icap=${2:-} dir="$work/squid${2:+-av}"
  command -v squid >/dev/null || { echo "squid is not installed"; return 1; }
  mkdir -p "$dir"
  chmod 777 "$dir"
  cat >"$dir/squid.conf" <<EOF
http_port 127.0.0.1:$port
acl localnet src 127.0.0.1/32
http_access allow localnet
http_access deny all
cache deny all
cache_mem 8 MB
access_log none
cache_log $dir/cache.log
pid_filename $dir/squid.pid
coredump_dir $dir
max_filedescriptors 16384
shutdown_lifetime 1 seconds
EOF
  if [ -n "$icap" ]; then
    cat >>"$dir/squid.conf" <<EOF
icap_enable on
icap_service av respmod_precache icap://127.0.0.1:$icap/avscan bypass=off
adaptation_access av allow all
EOF
  fi
  $pinned squid -N -f "$dir/squid.conf" >"$dir/out.log" 2>&1 &
  pids+=($!)
  wait_port "$port" && wait_answer "$port" || { echo "squid does not answer (see its cache.log)"; return 1; }
}

# e2guardian from its Debian configuration, copied and pointed at the
# temporary directory, without an upstream proxy, content scanners off.
start_e2guardian() {
  local port=$1 dir="$work/e2guardian"
  command -v e2guardian >/dev/null || { echo "e2guardian is not installed"; return 1; }
  [ -d /etc/e2guardian ] || { echo "no /etc/e2guardian to start from"; return 1; }
  cp -r /etc/e2guardian "$dir"
  mkdir -p "$dir/log" "$dir/cache"
  chmod -R a+rwX "$dir"
  sed -i -e "s#/etc/e2guardian#$dir#g" \
    -e "s#^filterports = .*#filterports = $port#" \
    -e "s#^filterip =.*#filterip = 127.0.0.1#" \
    -e "s#^transparenthttpsport = .*#transparenthttpsport = $(free_port)#" \
    -e "s#^nodaemon = .*#nodaemon = on#" \
    -e "s#^filecachedir = .*#filecachedir = '$dir/cache'#" \
    -e "s#^httpworkers = .*#httpworkers = 4000#" \
    -e "s#^loglevel = .*#loglevel = 0#" \
    "$dir/e2guardian.conf"
  cat >>"$dir/e2guardian.conf" <<EOF
pidfilename = '$dir/e2guardian.pid'
loglocation = '$dir/log/access.log'
EOF
  $pinned e2guardian -c "$dir/e2guardian.conf" >"$dir/out.log" 2>&1 &
  pids+=($!)
  wait_port "$port" && wait_answer "$port" || { echo "e2guardian does not answer ($(tail -1 "$dir/out.log"))"; return 1; }
}

# clamd with a database of one signature (EICAR), c-icap's virus_scan
# service on it, and squid in front.
start_squid_av() {
  local port=$1 dir="$work/clamav" icap_port
  for tool in clamd c-icap squid; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed"; return 1; }
  done
  local modules=/usr/lib/x86_64-linux-gnu/c_icap
  [ -f "$modules/virus_scan.so" ] && [ -f "$modules/clamd_mod.so" ] ||
    { echo "c-icap's virus_scan or clamd_mod module is missing"; return 1; }
  mkdir -p "$dir/db" "$dir/icap" "$dir/tmp"
  chmod -R 777 "$dir"
  # The EICAR test file by MD5 and size: a database clamd accepts, made here.
  local eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
  printf '%s:%s:Bench.EICAR\n' "$(printf '%s' "$eicar" | md5sum | cut -d' ' -f1)" "${#eicar}" >"$dir/db/bench.hdb"
  cat >"$dir/clamd.conf" <<EOF
LocalSocket $dir/clamd.sock
DatabaseDirectory $dir/db
TemporaryDirectory $dir/tmp
PidFile $dir/clamd.pid
Foreground yes
LogFile $dir/clamd.log
User root
MaxThreads 16
StreamMaxLength 20M
MaxFileSize 20M
MaxScanSize 40M
EOF
  $pinned clamd -c "$dir/clamd.conf" >"$dir/clamd.out" 2>&1 &
  pids+=($!)
  local tries=0
  until [ -S "$dir/clamd.sock" ]; do
    tries=$((tries + 1))
    [ $tries -lt 600 ] || { echo "clamd does not start ($(tail -1 "$dir/clamd.out"))"; return 1; }
    sleep 0.1
  done
  icap_port=$(free_port)
  cat >"$dir/icap/c-icap.conf" <<EOF
PidFile $dir/icap/c-icap.pid
CommandsSocket $dir/icap/c-icap.ctl
Timeout 300
MaxKeepAliveRequests 100
KeepAliveTimeout 600
StartServers 3
MaxServers 10
MinSpareThreads 10
MaxSpareThreads 20
ThreadsPerChild 10
MaxRequestsPerChild 0
Port 127.0.0.1:$icap_port
TmpDir $dir/tmp
MaxMemObject 131072
DebugLevel 0
Pipelining on
ModulesDir $modules
ServicesDir $modules
TemplateDir /usr/share/c_icap/templates/
TemplateDefaultLanguage en
LoadMagicFile /etc/c-icap/c-icap.magic
ServerLog $dir/icap/server.log
AccessLog $dir/icap/access.log
Module common clamd_mod.so
clamd_mod.ClamdSocket $dir/clamd.sock
Service antivirus_module virus_scan.so
ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple
virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE
virus_scan.MaxObjectSize 20M
virus_scan.DefaultEngine clamd
EOF
  $pinned c-icap -N -f "$dir/icap/c-icap.conf" >"$dir/icap/out.log" 2>&1 &
  pids+=($!)
  wait_port "$icap_port" || { echo "c-icap does not listen ($(tail -1 "$dir/icap/server.log" 2>/dev/null))"; return 1; }
  start_squid "$port" "$icap_port" >/dev/null || { echo "squid in front of c-icap does not answer"; return 1; }
  # The chain scans: the EICAR file comes back refused.
  printf '%s' "$eicar" >"$work/nginx/html/eicar.com"
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -x "http://127.0.0.1:$port" "http://127.0.0.1:$origin_port/eicar.com")
  [ "$code" != 200 ] || { echo "squid -> c-icap -> clamd passes the EICAR file (not scanning)"; return 1; }
}

# The installation tree of the service: factory configuration, response
# pages, the engine and its database, and a rule that lets the proxy reach
# the origin on loopback (refused as a target otherwise); the access log
# stays on. The remote manager listens on a free port, so that another
# instance on this machine does not stop ours.
vigilox_pid=
start_vigilox() {
  local port=$1 tree="$work/vigilox"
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
<ACCESS>
<PERMISSIONS>
<permission_all>
<URLS>
900 allow url http://127.0.0.1:$origin_port
</URLS>
</permission_all>
</PERMISSIONS>
</ACCESS>
<REMOTEMANAGER>
PORT $(free_port)
</REMOTEMANAGER>
EOF
  (cd "$tree" && exec $pinned "$tree/bin/vigilox_l64" -run >"$tree/out.log" 2>&1 </dev/null) &
  vigilox_pid=$!
  pids+=($vigilox_pid)
  wait_port "$port" && wait_answer "$port" || { echo "vigilox_l64 does not answer ($(tail -1 "$tree/out.log"))"; return 1; }
}

# Samples the resident set and thread count of pid every 0.2 s into file
# until stopped; prints "<max RSS MiB> <max threads>" from file.
sampler_pid=
start_sampler() {
  local pid=$1 file=$2
  : >"$file"
  ( while kill -0 "$pid" 2>/dev/null; do
      awk '/^VmRSS:/ { rss = $2 } /^Threads:/ { t = $2 } END { print rss, t }' "/proc/$pid/status" >>"$file" 2>/dev/null || true
      sleep 0.2
    done ) &
  sampler_pid=$!
}
stop_sampler() {
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  awk '$1 > rss { rss = $1 } $2 > t { t = $2 } END { printf "%.0f %d\n", rss / 1024, t }' "$1"
}

# Processor time (ms, user and system) used so far by the processes of
# target $1 (those its start recorded, e2guardian's from its PID file too)
# and all their descendants.
clock_tick=$(getconf CLK_TCK)
cpu_ms() {
  local roots=${target_roots[$1]:-}
  if [ "$1" = e2guardian ] && [ -f "$work/e2guardian/e2guardian.pid" ]; then
    roots+=" $(cat "$work/e2guardian/e2guardian.pid")"
  fi
  ps -e -o pid=,ppid= | awk -v roots="$roots" -v tick="$clock_tick" '
    BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) want[r[i]] = 1 }
    { parent[$1] = $2; all[NR] = $1 }
    END { for (changed = 1; changed; ) { changed = 0
            for (i in all) { p = all[i]; if (!(p in want) && (parent[p] in want)) { want[p] = 1; changed = 1 } } }
          total = 0
          for (p in want) { f = "/proc/" p "/stat"
            if ((getline line < f) > 0) { sub(/.*\) /, "", line); split(line, a, " "); total += a[12] + a[13] + a[14] + a[15] }
            close(f) }
          printf "%.0f\n", total * 1000 / tick }'
}

# One wrk run: prints "<req/s> <p99 in ms>[ (non-2xx: n)]". proxy empty:
# straight to nginx; client_prefix runs wrk (nice -n -10 for the nice row).
client_prefix=
run_wrk() {
  local proxy=$1 object=$2 conns=$3 target script="$work/request.lua"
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
  local threads=$wrk_threads
  # 10 MiB: one client thread per connection (see the top).
  [ "$object" = pdf-10m ] && threads=$conns
  $client_prefix $load_pin wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout 30s --latency -s "$script" "$target" 2>&1 |
    awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000; return v * 1000 }
         /Requests\/sec:/ { rps = $2 } /^ +99%/ { p99 = ms($2) } /^ +50%/ { p50 = ms($2) }
         /^ +Latency +[0-9]/ { slowest = ms($4) } /Non-2xx/ { bad = $NF } /Socket errors/ { err = $0 }
         END { if (rps == "") rps = 0; if (p99 == "") p99 = "-";
               tail = (p50 > 0 && slowest != "") ? sprintf("%.2f", slowest / p50) : "-";
               printf "%s %s %s%s%s\n", rps, p99, tail, (bad != "" ? " (non-2xx: " bad ")" : ""), (err != "" ? " (" err ")" : "") }'
}

# The targets of the rows: "direct" (the origin alone) and every proxy that
# started, each with its port (empty for direct).
targets=(direct)
declare -A port_of=([direct]=)

# The samples of one row, into row_runs[target] ("<req/s> <p99> <slowest/p50>
# <processor ms per download>" lines) and
# row_notes[target] (what went wrong in any run). Every target runs once
# per sample, in turn; each sample starts one target further on, so that
# every target runs as often before as after each other one, and a change
# of the machine's load between samples reaches all of them alike.
declare -A row_runs row_notes
measure_row() {
  local object=$1 conns=$2 s k target result count=${#targets[@]}
  row_runs=()
  row_notes=()
  for s in $(seq "$samples"); do
    for k in $(seq 0 $((count - 1))); do
      target=${targets[$(((k + s - 1) % count))]}
      local cpu0 cpu1 per
      cpu0=$(cpu_ms "$target")
      result=$(run_wrk "${port_of[$target]}" "$object" "$conns")
      cpu1=$(cpu_ms "$target")
      per=$(echo "$result" | awk -v c=$((cpu1 - cpu0)) -v d="$duration" '{ n = $1 * d; printf "%.3f", (n > 0 ? c / n : 0) }')
      row_runs[$target]+="$(echo "$result" | cut -d' ' -f1-3) $per"$'\n'
      case $result in *"("*) row_notes[$target]=" (${result#*(}" ;; esac
    done
  done
}

# One target's summary of the row: sets row_rps (median req/s), row_cell
# ("median (min-max)" req/s), row_p99 ("median (min-max)" p99 in ms),
# row_slowest ("median (min-max)" of each sample's slowest download over
# its median download), row_cpu ("median (min-max)" processor ms per
# download) and row_note.
summary() {
  row_note=${row_notes[$1]:-}
  read -r row_rps row_cell row_p99 row_slowest row_cpu <<<"$(printf '%s' "${row_runs[$1]}" | awk '
    { r[NR] = $1; p[NR] = $2; t[NR] = $3; c[NR] = $4 }
    function sortv(a, n,   i, j, t) { for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t } }
    function med(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
    END { n = NR; sortv(r, n); sortv(p, n); sortv(t, n); sortv(c, n);
          rc = sprintf("%.1f", med(r, n)); if (n > 1) rc = rc sprintf("(%.0f-%.0f)", r[1], r[n]);
          pc = sprintf("%.0fms", med(p, n)); if (n > 1) pc = pc sprintf("(%.0f-%.0f)", p[1], p[n]);
          tc = sprintf("%.2fx", med(t, n)); if (n > 1) tc = tc sprintf("(%.2f-%.2f)", t[1], t[n]);
          cc = sprintf("%.2fms", med(c, n)); if (n > 1) cc = cc sprintf("(%.2f-%.2f)", c[1], c[n]);
          printf "%.2f %s %s %s %s\n", med(r, n), rc, pc, tc, cc }')"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }
# Our rate over e2guardian's in each sample of the last row, in the order
# of the samples (the two ran next to each other in each), when both ran:
# "  per sample vs e2guardian 2.10 1.95 ...".
per_sample_ratios() {
  [ -n "${row_runs[vigilox]:-}" ] && [ -n "${row_runs[e2guardian]:-}" ] || return 0
  paste -d' ' <(printf '%s' "${row_runs[vigilox]}" | cut -d' ' -f1) <(printf '%s' "${row_runs[e2guardian]}" | cut -d' ' -f1) |
    awk 'BEGIN { printf "  per sample vs e2guardian" } { printf " %.2f", ($2 > 0 ? $1 / $2 : 0) }'
}
rss_mib() { awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
# One line of the table: target, object, req/s, ratio, p99, the slowest
# download over the median and the processor time per download (of the
# last summary), then a note and the load averages now.
print_row() {
  local note=$6
  [ "$1" = e2guardian ] && note+="  (content scanning off: relays unscanned)"
  printf "%-12s %-9s %-18s %-6s  p99 %-20s slowest %-18s cpu/dl %-20s%s  [load %s]\n" "$1" "$2" "$3" "$4" "$5" \
    "$row_slowest" "$row_cpu" "$note" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

nice_client=
if [ "$nice_row" = 1 ] && nice -n -10 true 2>/dev/null; then nice_client="nice -n -10"; fi

echo "wrk -t$wrk_threads (10 MiB: -t$connections) -c$connections, $samples x ${duration}s per row and target, the targets in turn in every" \
  "sample; client at normal priority unless noted; proxies on processors $cpus of $processors, each in a session of its own;" \
  "wrk and nginx on ${load_cpus:-any processor}"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null | head -1)
echo "vigilox_l64 from $build, build type ${build_type:-unknown}"
uptime
echo "columns: target, object, req/s median (spread), ratio to direct, p99 median (spread), slowest download over the median" \
  "download of each sample: median (spread), processor time of the target's processes per download: median (spread)"
ls -l "$work/nginx/html" | awk 'NR > 1 && $NF ~ /^pdf/ { printf "  %-10s %10d bytes\n", $NF, $5 }'

# Every proxy runs for the whole bench; an idle one costs the others
# nothing worth measuring.
for peer in $peers; do
  port=$(free_port)
  # In this shell: the starts record the PIDs to stop.
  case $peer in
    vigilox) start=start_vigilox ;;
    e2guardian) start=start_e2guardian ;;
    squid) start=start_squid ;;
    tinyproxy) start=start_tinyproxy ;;
    squid-av) start=start_squid_av ;;
    *) start=false ;;
  esac
  status=0
  first_pid=${#pids[@]}
  $start "$port" >"$work/why" 2>&1 || status=$?
  target_roots[$peer]="${pids[*]:$first_pid}"
  if [ $status -ne 0 ]; then
    echo "$peer: cannot be set up here: $(tail -1 "$work/why")"
    [ "$peer" = vigilox ] && vigilox_pid=
  else
    targets+=("$peer")
    port_of[$peer]=$port
  fi
done
[ -n "$vigilox_pid" ] && rss_before=$(rss_mib "$vigilox_pid")

# The rows of every target: each object, then 10 MiB with the client
# ahead, then each object beside the busy processes.
declare -A own_rps
for object in $objects; do
  [ -n "$vigilox_pid" ] && start_sampler "$vigilox_pid" "$work/samples"
  measure_row "$object" "$connections"
  rss=
  [ -n "$vigilox_pid" ] && rss=$(stop_sampler "$work/samples" | cut -d' ' -f1)
  for target in "${targets[@]}"; do
    summary "$target"
    own_rps[$target,$object]=$row_rps
    extra=
    [ "$target" = vigilox ] && extra="  RSS $rss MiB$(per_sample_ratios)"
    print_row "$target" "$object" "$row_cell" "$(ratio "$row_rps" "${own_rps[direct,$object]}")" "$row_p99" "$extra$row_note"
  done
done
if [ -n "$vigilox_pid" ]; then
  # The load has gone: the workers of the rows (64 connections, within the
  # pool's worker cap) wait for the pool's idle time of 60 s, then end and
  # give the memory the rows left idle back.
  echo "vigilox RSS before the rows $rss_before MiB, after them (6 s idle) $(sleep 6; rss_mib "$vigilox_pid") MiB," \
    "(65 s idle) $(sleep 59; rss_mib "$vigilox_pid") MiB"
fi
if [[ " $objects " == *" pdf-10m "* ]] && [ -n "$nice_client" ]; then
  client_prefix=$nice_client
  measure_row pdf-10m "$connections"
  client_prefix=
  summary direct
  direct_nice_rps=$row_rps
  for target in "${targets[@]}"; do
    summary "$target"
    print_row "$target" pdf-10m "$row_cell" "$(ratio "$row_rps" "$direct_nice_rps")" "$row_p99" "  client at nice -10$row_note"
  done
fi
if [ "$burners" -gt 0 ]; then
  for i in $(seq "$burners"); do
    setsid yes >/dev/null &
    burner_pids+=($!)
  done
  for object in $objects; do
    measure_row "$object" "$connections"
    summary direct
    busy_direct=$row_rps
    for target in "${targets[@]}"; do
      summary "$target"
      extra=
      [ "$target" = vigilox ] && extra=$(per_sample_ratios)
      print_row "$target" "$object" "$row_cell" "$(ratio "$row_rps" "$busy_direct")" "$row_p99" \
        "  beside $burners busy processes: $(ratio "$row_rps" "${own_rps[$target,$object]}") of the rate without$extra$row_note"
    done
  done
  stop_burners
fi

# Our own rows, with the other proxies idle.
if [ -n "$vigilox_pid" ]; then
  port=${port_of[vigilox]}
  targets=(vigilox)
  if [ -n "${own_rps[vigilox,pdf-1k]:-}" ]; then
    # Every rotated name of the proxy log's day taken (the plain one and
    # _01 to _99), as after 100 rotations in one day: each rotation then
    # replaces the _99 file and costs what any rotation costs.
    logfile=$(find "$work/vigilox/log" -name proxy.log -print -quit 2>/dev/null || true)
    if [ -n "$logfile" ]; then
      day=$(date +%Y%m%d)
      touch "$logfile.$day"
      for i in $(seq -w 1 99); do touch "$logfile.${day}_$i"; done
      measure_row pdf-1k "$connections"
      summary vigilox
      print_row vigilox pdf-1k "$row_cell" "$(ratio "$row_rps" "${own_rps[direct,pdf-1k]:-0}")" "$row_p99" \
        "  every rotated name of the day taken: $(ratio "$row_rps" "${own_rps[vigilox,pdf-1k]}") of the row without$row_note"
    fi
  fi
  if [ "$keepalive" -gt 0 ]; then
    start_sampler "$vigilox_pid" "$work/samples"
    result=$(run_wrk "$port" pdf-1k "$keepalive")
    read -r rss threads <<<"$(stop_sampler "$work/samples")"
    read -r ka_rps ka_p99 _ ka_note <<<"$result"
    printf "%-12s %-9s %10s  keep-alive %s connections  p99 %sms%s  threads %s  RSS %s MiB\n" \
      vigilox pdf-1k "$ka_rps" "$keepalive" "$ka_p99" "${ka_note:+ $ka_note}" "$threads" "$rss"
  fi
fi
