#!/usr/bin/env bash
# Load of the web API: GET /api/config requests/s with 16 sessions in
# parallel, and the p99 of a configuration commit while 16 readers run
# (bench/webapi_load.py). No other program serves this API, so there is no
# peer to compare with: only our figures are printed.
#
# The service runs from a scratch installation (factory configuration, a
# user "root" with a random password) inside a network namespace of its own
# with only loopback up; the client runs there too, so nothing can leave
# the machine and no port of the host is taken. Needs root (unshare -n).
#
#   bench/webapi_load.sh [-d SECONDS] [-b BUILD_DIR]
#
# BUILD_DIR (default build/release) holds vigilox_l64 and
# platform/zorvekq7/{full/libQ7_l64.so,Q7Sigs.vdb}. Use an optimised build
# without sanitizers for figures worth quoting.

set -euo pipefail

duration=10
build=build/release
while getopts "d:b:" opt; do
  case $opt in
    d) duration=$OPTARG ;;
    b) build=$OPTARG ;;
    *) echo "usage: $0 [-d seconds] [-b build-dir]" >&2; exit 2 ;;
  esac
done

if [ "${VX_WEBAPI_LOAD_INSIDE:-}" != 1 ]; then
  export VX_WEBAPI_LOAD_INSIDE=1
  exec unshare -n "$0" "$@"
fi
ip link set lo up

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
[ -x "$build/vigilox_l64" ] || { echo "missing: $build/vigilox_l64" >&2; exit 1; }
engine=$build/platform/zorvekq7/full/libQ7_l64.so
[ -f "$engine" ] || engine=$(find "$build/platform/zorvekq7" -name libQ7_l64.so | head -1)

work=$(mktemp -d /tmp/webapi_load.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/conf" "$work/image" "$work/zorvekq7"
cp "$build/vigilox_l64" "$work/bin/"
cp "$source_dir/config/vigilox.conf" "$work/conf/"
printf 'hostname gw.example.test\n' >"$work/conf/local.conf"
cp -r "$source_dir/access/messages" "$work/image/messages"
cp -r "$source_dir/reports/templates" "$work/image/report"
ln -s "$engine" "$work/zorvekq7/libQ7_l64.so"
cp "$build/platform/zorvekq7/Q7Sigs.vdb" "$work/zorvekq7/"
password=$(python3 -c 'import secrets; print(secrets.token_hex(12))')
python3 - "$work/conf/vxpasswd" "$password" <<'EOF'
import hashlib, os, sys
with open(sys.argv[1], "w", newline="") as f:
    f.write("root:%s\r\n" % hashlib.sha1(sys.argv[2].encode()).hexdigest())
os.chmod(sys.argv[1], 0o600)
EOF

"$work/bin/vigilox_l64" -run >"$work/out.txt" 2>&1 &
pid=$!
for _ in $(seq 600); do
  grep -q "Service WEBAPI-Server listening on" "$work/out.txt" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/out.txt" >&2; exit 1; }
  sleep 0.1
done
grep -q "Service WEBAPI-Server listening on" "$work/out.txt" || { echo "web API did not start" >&2; exit 1; }

python3 "$source_dir/bench/webapi_load.py" 443 root "$password" "$duration"
