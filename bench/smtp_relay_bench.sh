#!/usr/bin/env bash
# The SMTP relay beside postfix, in one run: for each message size
# (1 KiB, 100 KiB, 1 MiB) smtp-source sends the same load (-s SESSIONS
# sessions) to postfix (Debian's, with a configuration directory of its
# own) and to vigilox_l64 (scanning on; with -o also scanning off), each
# relaying to the same smtp-sink on 127.0.0.1. Both servers run for the
# whole bench, and each row takes -n samples of each, alternating: postfix
# first in odd samples, the relay first in even ones, so that a change of
# the machine's load reaches both alike. Per row and server it prints the
# median messages per second (from the first connection until the sink has
# them all) with the spread of the samples, the median p99 latency from
# submission to arrival at the sink (of probe mails sent once every 20 ms
# beside the load) with its spread, the peak resident memory, the ratio of
# the medians to postfix's and the spread of the samples' own ratios (each
# sample against the postfix sample next to it).
#
# The sink must not set the pace: smtp-sink writing every message into a
# file of its own took 4,600 msgs/s at 1 KiB, 870-980 at 100 KiB and
# 143-146 at 1 MiB straight from smtp-source, and postfix and the relay
# both reached 88-97 % of that, so those rows measured the sink; counting
# only (smtp-sink -c) it still reached 96 % of its ceiling at 1 MiB, as it
# parses every data line in one process. The load's sink is therefore
# bench/smtp_count_sink.cpp (compiled into the work folder): a thread for
# each connection, the data read in large blocks and searched only for
# its end, the messages counted and none kept. The probe mails go to a
# dumping smtp-sink (their own domain, routed there by both servers) for
# their arrival times. Every sample also sends the row's load straight
# into the counting sink: its "sink" line is the ceiling, and each
# server's line prints its share of it (median over median); a share near
# 100 % means the row measured the sink again.
#
#   bench/smtp_relay_bench.sh [-m MESSAGES] [-s SESSIONS] [-n SAMPLES] [-o] [-b BUILD_DIR] [-c CPUS] [-r ROWS]
#
# MESSAGES (default 10000) is the count at 1 KiB; 100 KiB sends a fifth of
# it, 1 MiB a fiftieth. SAMPLES defaults to 5. ROWS picks the sizes to run
# (default "1k 100k 1m").
#
# BUILD_DIR (default build/release) holds vigilox_l64 and the stand-in
# engine with its database. Everything runs in a network namespace of its
# own (unshare -n): no traffic leaves the loopback interface.
#
# CPUS (a taskset list such as 4-7) pins both servers to the same cores and
# smtp-source, smtp-sink and the probes to the others, so that the two
# servers get the same share of a busy machine. Every row line ends with
# the machine's load averages at the row's end. Every run also prints a
# line on standard error: its rate, the server that ran just before it and,
# for the relay, the processor time and page faults the run cost it.

set -euo pipefail

messages=10000
sessions=20
samples=5
scan_off=0
build=build/release
cpus=
rows="1k 100k 1m"
while getopts "m:s:n:ob:c:r:" opt; do
  case $opt in
    m) messages=$OPTARG ;;
    s) sessions=$OPTARG ;;
    n) samples=$OPTARG ;;
    o) scan_off=1 ;;
    b) build=$OPTARG ;;
    c) cpus=$OPTARG ;;
    r) rows=$OPTARG ;;
    *) echo "usage: $0 [-m messages] [-s sessions] [-n samples] [-o] [-b build-dir] [-c cpus] [-r rows]" >&2; exit 2 ;;
  esac
done

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
for tool in smtp-source smtp-sink postfix unshare ip taskset c++; do
  command -v "$tool" > /dev/null || { echo "$tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done

if [[ "${VX_BENCH_INNER:-}" != 1 ]]; then
  exec env VX_BENCH_INNER=1 unshare -n "$0" -m "$messages" -s "$sessions" -n "$samples" $([[ $scan_off == 1 ]] && echo -o) -b "$build" \
    ${cpus:+-c "$cpus"} -r "$rows"
fi

# Command prefixes that pin the servers to $cpus and the load tools to the
# remaining cores (empty without -c).
server_pin=()
tool_pin=()
if [[ -n $cpus ]]; then
  rest=$(python3 "$source_dir/bench/cpu_sets.py" rest "$cpus")
  [[ -n $rest ]] || { echo "-c $cpus leaves no core for the load tools" >&2; exit 2; }
  server_pin=(taskset -c "$cpus")
  tool_pin=(taskset -c "$rest")
fi

ip link set lo up
work=$(mktemp -d /tmp/vxsmtpbench.XXXXXX)
chmod 755 "$work"
sink_port=2600
probe_sink_port=2601
probe_interval=0.02
cleanup() {
  [[ -n "${sink_pid:-}" ]] && kill "$sink_pid" 2> /dev/null || true
  [[ -n "${probe_sink_pid:-}" ]] && kill "$probe_sink_pid" 2> /dev/null || true
  if [[ -n "${relay_pid:-}" ]]; then kill "$relay_pid" 2> /dev/null || true; wait "$relay_pid" 2> /dev/null || true; fi
  [[ -f "$work/postfix/conf/main.cf" ]] && script -qc "postfix -c $work/postfix/conf stop" /dev/null > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

c++ -O2 -std=c++20 -pthread -o "$work/smtp_count_sink" "$source_dir/bench/smtp_count_sink.cpp"

# The sinks: the load's, counting the messages it takes ("mesg=N" after
# each, written to $work/sink.count) and keeping nothing, and the probes',
# dumping every message into its own file.
start_sink() {
  rm -rf "$work/dump"
  mkdir -p "$work/dump"
  chown postfix "$work/dump"
  "${tool_pin[@]}" "$work/smtp_count_sink" 127.0.0.1:$sink_port > "$work/sink.count" 2> /dev/null &
  sink_pid=$!
  "${tool_pin[@]}" smtp-sink -u postfix -d "$work/dump/%H%M%S." 127.0.0.1:$probe_sink_port 256 > /dev/null 2>&1 &
  probe_sink_pid=$!
  local listen
  for listen in $sink_port $probe_sink_port; do
    for _ in $(seq 100); do ss -ltn | grep -q ":$listen " && continue 2; sleep 0.05; done
    echo "the sink on port $listen did not start" >&2
    exit 1
  done
}
stop_sink() {
  kill "$sink_pid" "$probe_sink_pid"
  wait "$sink_pid" "$probe_sink_pid" 2> /dev/null || true
  sink_pid=
  probe_sink_pid=
}
# Messages the load's sink has taken so far.
sink_count() {
  tail -c 200 "$work/sink.count" | sed -n 's/.*mesg=\([0-9]*\).*/\1/p' | tail -1 | grep . || echo 0
}

# Probes: one mail every 20 ms to port $1 for a recipient in domain $2
# until $work/stop-probes exists, each with its send time in an
# X-Probe-Sent header. Returns once the first probe has been handed to the
# server: on a busy machine the probe program could take longer to start
# than a 1 MiB sample's load took to send (200 mails in 2-3 s), and then no
# probe ran beside the load and the row had no p99. At the end the program
# writes "<probes accepted> <probes refused> <last error>" to
# stop-probes.count.
start_probes() {
  rm -f "$work/stop-probes" "$work/probes-started"
  "${tool_pin[@]}" python3 - "$1" "$work/stop-probes" "$probe_interval" "$2" "$work/probes-started" << 'EOF' &
import os, smtplib, sys, time
port, stop, interval, domain, started = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4], sys.argv[5]
n = refused = 0
error = "-"
first = True
while first or not os.path.exists(stop):
    sent = time.time()
    body = "Subject: probe %d\r\nX-Probe-Sent: %.6f\r\n\r\nprobe\r\n" % (n + 1, sent)
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=60) as s:
            s.sendmail("probe@origin.test", ["p@" + domain], body)
        n += 1
    except Exception as e:
        refused += 1
        error = ("%s: %s" % (type(e).__name__, e)).replace("\n", " ")[:120]
    if first:
        first = False
        open(started, "w").close()
    time.sleep(max(0.0, interval - (time.time() - sent)))
open(stop + ".count", "w").write("%d %d %s\n" % (n, refused, error))
EOF
  probe_pid=$!
  while [[ ! -e "$work/probes-started" ]]; do
    kill -0 "$probe_pid" 2> /dev/null || { echo "the probe program ended before its first probe" >&2; exit 1; }
    sleep 0.02
  done
}

# Waits until the load's sink has taken $1 messages and the probes' sink
# holds $2; the time then, in seconds.
wait_for_sink() {
  while (( $(sink_count) < $1 )); do sleep 0.02; done
  while (( $(find "$work/dump" -type f | wc -l) < $2 )); do sleep 0.02; done
  date +%s.%N
}

# p99 of arrival (file time) minus X-Probe-Sent over the probe mails, ms.
probe_p99() {
  python3 - "$work/dump" << 'EOF'
import os, re, sys
lat = []
for name in os.listdir(sys.argv[1]):
    path = os.path.join(sys.argv[1], name)
    with open(path, "rb") as f:
        m = re.search(rb"X-Probe-Sent: ([0-9.]+)", f.read(8192))
    if m:
        lat.append((os.stat(path).st_mtime - float(m.group(1))) * 1000)
lat.sort()
print("%.1f" % lat[min(len(lat) - 1, int(len(lat) * 0.99))] if lat else "n/a")
EOF
}

# Peak summed RSS (KiB) of the processes whose pids $1 prints, sampled
# every 100 ms until $work/stop-rss exists; written to $work/rss.
sample_rss() {
  rm -f "$work/stop-rss"
  ( peak=0
    while [[ ! -e "$work/stop-rss" ]]; do
      sum=0
      for pid in $($1); do
        rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2> /dev/null || echo 0)
        sum=$((sum + ${rss:-0}))
      done
      (( sum > peak )) && peak=$sum
      sleep 0.1
    done
    echo "$peak" > "$work/rss" ) &
  rss_pid=$!
}

# One measured run against port $1 of $3 messages of $4 bytes to
# recipients in domain $5 (the route, and so the relay's scan setting; the
# probes go to "$5" with "-probe" before its ".test"); prints "msgs/s
# p99ms peakMiB". Port $sink_port is the sink itself: no probes, no
# process to watch.
run_load() {
  local port=$1 pids=$2 count=$3 size=$4 domain=$5
  start_sink
  local t0 t1 probes=0 refused=0 probe_error probing=0
  [[ $port != "$sink_port" ]] && probing=1
  if (( probing )); then
    sample_rss "$pids"
    start_probes "$port" "${domain%.test}-probe.test"
  fi
  t0=$(date +%s.%N)
  "${tool_pin[@]}" smtp-source -m "$count" -s "$sessions" -l "$size" -f a@origin.test -t "b@$domain" 127.0.0.1:$port > /dev/null
  if (( probing )); then
    touch "$work/stop-probes"
    wait "$probe_pid" || true
    read -r probes refused probe_error < "$work/stop-probes.count"
    # Refused probes are no measurement: said on standard error.
    (( refused == 0 )) || echo "$refused probes refused by port $port, the last: $probe_error" >&2
  fi
  t1=$(wait_for_sink "$count" "$probes")
  local rate p99=n/a rss=0
  rate=$(python3 -c "print('%.1f' % ($count / ($t1 - $t0)))")
  if (( probing )); then
    touch "$work/stop-rss"
    wait "$rss_pid"
    p99=$(probe_p99)
    rss=$(( $(cat "$work/rss") / 1024 ))
  fi
  stop_sink
  echo "$rate $p99 $rss"
}

# The page faults and processor ticks (user and system) summed over the
# processes whose pids $1 prints: "faults ticks".
proc_totals() {
  local pid
  for pid in $($1); do cat "/proc/$pid/stat" 2> /dev/null || true; done |
    sed 's/^.*) //' | awk '{ f += $8 + $10; t += $12 + $13 } END { print f + 0, t + 0 }'
}

# --- postfix -------------------------------------------------------------
pf=$work/postfix
mkdir -p "$pf/conf" "$pf/queue" "$pf/data"
chown postfix "$pf/data"
cat > "$pf/conf/main.cf" << EOF
compatibility_level = 3.6
queue_directory = $pf/queue
data_directory = $pf/data
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = pf.example.test
mydestination =
mynetworks = 127.0.0.0/8
relay_domains =
relayhost = [127.0.0.1]:$sink_port
transport_maps = inline:{ dest-probe.test=smtp:[127.0.0.1]:$probe_sink_port, noscan-probe.test=smtp:[127.0.0.1]:$probe_sink_port }
smtpd_relay_restrictions = permit_mynetworks, reject
maillog_file_prefixes = /tmp
maillog_file = $pf/maillog
disable_dns_lookups = yes
smtp_dns_support_level = disabled
default_process_limit = 100
EOF
# Debian's master.cf with the SMTP port moved and without chroot.
sed -E -e 's/^smtp( +)inet(.*)$/127.0.0.1:2625 inet\2/' \
       -e 's/^([a-z0-9.:]+ +[a-z-]+ +[-yn] +[-yn] +)y/\1n/' /etc/postfix/master.cf > "$pf/conf/master.cf"
script -qc "${server_pin[*]} postfix -c $pf/conf start" /dev/null > /dev/null
for _ in $(seq 100); do ss -ltn | grep -q ":2625 " && break; sleep 0.05; done
master=$(cat "$pf/data/master.pid" 2> /dev/null || cat "$pf/queue/pid/master.pid")
master=$(echo $master)
postfix_pids() { echo "$master"; pgrep -P "$master" || true; }

# --- vigilox_l64 ----------------------------------------------------------
# One relay for both settings: mail to @dest.test is scanned (simplescan),
# mail to @noscan.test is not (a scan setting with every filter off).
vx=$work/vigilox
mkdir -p "$vx/bin" "$vx/conf" "$vx/image" "$vx/zorvekq7"
cp "$build/vigilox_l64" "$vx/bin/"
cp -r "$source_dir/access/messages" "$vx/image/messages"
cp -r "$source_dir/reports/templates" "$vx/image/report"
ln -s "$build/platform/zorvekq7/full/libQ7_l64.so" "$vx/zorvekq7/libQ7_l64.so"
cp "$build/platform/zorvekq7/Q7Sigs.vdb" "$vx/zorvekq7/"
echo "hostname gw.example.test" > "$vx/conf/local.conf"
python3 - "$source_dir/config/vigilox.conf" "$vx/conf/vigilox.conf" << 'EOF'
import re, sys
text = open(sys.argv[1], newline="").read()
nl = "\r\n" if "\r\n" in text else "\n"
def sub(pattern, repl):
    global text
    new = re.sub(pattern, repl, text, count=1, flags=re.M)
    assert new != text, pattern
    text = new
sub(r"^([ \t]*)smtp no(?=\r?$)", r"\1smtp yes")
sub(r"^([ \t]*)ip 0\.0\.0\.0(?=\r?$)", r"\1ip 127.0.0.1")
sub(r"^([ \t]*)port 25(?=\r?$)", r"\1port 2525")
sub(r"^([ \t]*)<ROUTES>(?=\r?$)", r"\1<ROUTES>" + nl + r"\1\t000 @dest.test simplescan static 127.0.0.1:2600" + nl +
    r"\1\t001 @noscan.test noscan static 127.0.0.1:2600" + nl +
    r"\1\t002 @dest-probe.test simplescan static 127.0.0.1:2601" + nl +
    r"\1\t003 @noscan-probe.test noscan static 127.0.0.1:2601")
sub(r"^([ \t]*)<SCANSETTINGS>(?=\r?$)", r"\1<SCANSETTINGS>" + nl + "<noscan>" + nl + "<virusfilter>" + nl + "enable no" + nl +
    "</virusfilter>" + nl + "<attachmentfilter>" + nl + "enable no" + nl + "</attachmentfilter>" + nl +
    "<spamfilter>" + nl + "enable no" + nl + "</spamfilter>" + nl + "</noscan>")
open(sys.argv[2], "w", newline="").write(text)
EOF
# In a session of its own, as a service started by init runs and as
# postfix's master makes itself: with the kernel's automatic task groups a
# relay left in the bench's session would share one group's processor share
# with smtp-source, smtp-sink and the probes (20 sessions of 100 KiB at load
# 22: 0.71x postfix so, 0.94x in a session of its own).
(cd / && exec setsid "${server_pin[@]}" "$vx/bin/vigilox_l64" -run > "$vx/out.log" 2>&1) &
relay_pid=$!
for _ in $(seq 1200); do grep -q "SMTP-Forwarder listening on 127.0.0.1:2525" "$vx/out.log" && break; sleep 0.05; done
grep -q "SMTP-Forwarder listening on 127.0.0.1:2525" "$vx/out.log" || { echo "the relay did not start" >&2; exit 1; }
relay_pids() { pgrep -f "^$vx/bin/vigilox_l64" || true; }

# --- the rows -------------------------------------------------------------
sizes=(1024 102400 1048576)
counts=("$messages" $((messages / 5)) $((messages / 50)))
names=("1 KiB" "100 KiB" "1 MiB")
row_keys=(1k 100k 1m)
# The servers of each row: "label port pid-lister recipient-domain"; the
# sink alone first (its ceiling).
servers=("sink $sink_port true dest.test" "postfix 2625 postfix_pids dest.test" "scan-on 2525 relay_pids dest.test")
[[ $scan_off == 1 ]] && servers+=("scan-off 2525 relay_pids noscan.test")

# "median (min-max)" of the numbers on stdin (one a line), each written
# with the printf format $1; "n/a" without numbers.
spread() {
  sort -g | awk -v f="$1" '{ v[NR] = $1 } END {
    if (NR == 0) { print "n/a"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    line = sprintf(f, m)
    if (NR > 1) line = line " (" sprintf(f, v[1]) "-" sprintf(f, v[NR]) ")"
    print line }'
}

pinning="nothing pinned"
[[ -n $cpus ]] && pinning="servers on cores $cpus and the load tools on the others"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2> /dev/null | head -1)
echo "$samples samples per row and server, alternating (the order reversed in even samples), $sessions sessions, $pinning"
echo "vigilox_l64 from $build (build type ${build_type:-unknown}); the sink counts the load's messages and keeps none"
uptime
row_format="%-8s %-9s %-24s %-24s %-8s %-6s %-16s %-8s %s\n"
printf "$row_format" size server "msgs/s median (spread)" "p99 ms median (spread)" "peak MiB" ratio "ratio per sample" \
  "of sink" "load at row end"
for i in 0 1 2; do
  [[ " $rows " == *" ${row_keys[$i]} "* ]] || continue
  declare -A rates=() p99s=() peaks=()
  for s in $(seq "$samples"); do
    order=("${servers[@]}")
    if (( s % 2 == 0 )); then
      order=()
      for (( k = ${#servers[@]} - 1; k >= 0; k-- )); do order+=("${servers[$k]}"); done
    fi
    for server in "${order[@]}"; do
      read -r label port lister domain <<< "$server"
      read -r faults0 ticks0 < <(proc_totals "$lister")
      read -r rate p99 peak < <(run_load "$port" "$lister" "${counts[$i]}" "${sizes[$i]}" "$domain")
      read -r faults1 ticks1 < <(proc_totals "$lister")
      # Every run on standard error, with the server that ran just before
      # it and, for the relay (one process), what the run cost it:
      # processor time and page faults (postfix's processes come and go).
      cost=
      [[ $lister == relay_pids ]] &&
        cost=$(awk -v a="$ticks0" -v b="$ticks1" -v hz="$(getconf CLK_TCK)" -v f=$((faults1 - faults0)) \
          'BEGIN { printf "  processor %.2f s  page faults %d", (b - a) / hz, f }')
      printf '%s sample %d %-8s after %-8s %8s msgs/s%s\n' "${names[$i]}" "$s" "$label" "${previous:-none}" "$rate" \
        "$cost" >&2
      previous=$label
      rates[$label]+="$rate "
      p99s[$label]+="$p99 "
      (( peak > ${peaks[$label]:-0} )) && peaks[$label]=$peak
    done
  done
  read -ra pf_rates <<< "${rates[postfix]}"
  pf_median=$(printf '%s\n' "${pf_rates[@]}" | spread "%.3f" | cut -d' ' -f1)
  sink_median=$(printf '%s\n' ${rates[sink]} | spread "%.3f" | cut -d' ' -f1)
  for server in "${servers[@]}"; do
    read -r label _ <<< "$server"
    read -ra own <<< "${rates[$label]}"
    median=$(printf '%s\n' "${own[@]}" | spread "%.3f" | cut -d' ' -f1)
    ratio=$(awk -v a="$median" -v b="$pf_median" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    share=$(awk -v a="$median" -v b="$sink_median" 'BEGIN { printf "%.0f%%", (b > 0 ? 100 * a / b : 0) }')
    per_sample=-
    [[ $label == sink ]] && ratio=-
    if [[ $label != postfix && $label != sink ]]; then
      # Each sample against the postfix sample of the same round.
      per_sample=$(for k in "${!own[@]}"; do
                     awk -v a="${own[$k]}" -v b="${pf_rates[$k]}" 'BEGIN { if (b > 0) print a / b }'
                   done | spread "%.2f")
    fi
    printf "$row_format" "${names[$i]}" "$label" "$(printf '%s\n' "${own[@]}" | spread "%.1f")" \
      "$(printf '%s\n' ${p99s[$label]} | grep -v n/a | spread "%.0f")" "${peaks[$label]:-0}" "$ratio" "$per_sample" \
      "$share" "$(cut -d' ' -f1-3 /proc/loadavg)"
  done
  unset rates p99s peaks
done
echo "goal with scanning on: 1.5x postfix at 1 KiB and 100 KiB, 1.2x at 1 MiB, each with the sink below 70 % of its ceiling"
