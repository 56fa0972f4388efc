#!/usr/bin/env bash
# tools/install-deps.sh against stand-ins of dpkg-query, dpkg and apt-get:
# a package whose triggers are still pending counts as installed, one that
# an interrupted install left half done is completed with
# "dpkg --configure -a" before apt-get runs, and apt-get is asked only for
# what is still missing, waiting for the package lock. npm's packages are
# fetched again only for a folder that does not hold what its lock file
# names, whatever the folder's date.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# Package states: one "name status" line each; dpkg --configure -a makes the
# half-done ones installed.
cat >"$work/states" <<'STATES'
pending install ok triggers-pending
awaited install ok triggers-awaited
done install ok installed
half install ok half-configured
unpacked install ok unpacked
STATES
cat >"$work/bin/dpkg-query" <<STUB
#!/usr/bin/env bash
name=\${@: -1}
line=\$(grep "^\$name " "$work/states") || exit 1
printf '%s' "\${line#* }"
STUB
cat >"$work/bin/dpkg" <<STUB
#!/usr/bin/env bash
echo "dpkg \$*" >>"$work/calls"
if [ "\$*" = "--configure -a" ]; then
  sed -i 's/ install ok \(half-configured\|unpacked\)\$/ install ok installed/' "$work/states"
fi
STUB
cat >"$work/bin/apt-get" <<STUB
#!/usr/bin/env bash
echo "apt-get \$*" >>"$work/calls"
STUB
for tool in sudo; do printf '#!/usr/bin/env bash\nexec "$@"\n' >"$work/bin/$tool"; done
printf '#!/bin/sh\nexit 0\n' >"$work/bin/systemctl"
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH"
cd "$source_dir"
# shellcheck source=/dev/null
source tools/install-deps.sh
vx_stop_peer_services() { :; }
# The install writes a policy-rc.d where the host has none: the runs that
# install are left out there, so that the host's is never touched.
policy_rc=/usr/sbin/policy-rc.d

fail=0
check() {  # what, expected, got
  if [ "$2" != "$3" ]; then
    echo "FAIL $1: expected [$2], got [$3]"
    fail=1
  fi
}

check "triggers-pending" installed "$(vx_package_state pending)"
check "triggers-awaited" installed "$(vx_package_state awaited)"
check "half-configured" half "$(vx_package_state half)"
check "not known" missing "$(vx_package_state absent)"

# Only installed or pending packages: nothing runs.
: >"$work/calls"
vx_install_packages pending awaited done >/dev/null
check "nothing to install" "" "$(cat "$work/calls")"

# Half-done ones are completed, and apt-get gets only the one missing.
if [ -e "$policy_rc" ]; then
  vx_install_packages pending half unpacked absent >"$work/out"
  check "calls" "dpkg --configure -a
apt-get -o DPkg::Lock::Timeout=600 update
apt-get -o DPkg::Lock::Timeout=600 install -y absent" "$(cat "$work/calls")"
  grep -q "dpkg --configure -a" "$work/out" || { echo "FAIL: the completion is not said"; fail=1; }
fi
# Completed by dpkg alone: apt-get does not run.
sed -i 's/^half .*/half install ok unpacked/' "$work/states"
: >"$work/calls"
if [ -e "$policy_rc" ]; then
  vx_install_packages half >/dev/null
  check "completed only" "dpkg --configure -a" "$(cat "$work/calls")"
fi

# npm packages: a node_modules whose record names the lock file's packages
# counts as fetched whatever its date (copied with its times kept, it is
# older than a fresh clone's lock file), and its record's date is brought
# forward for the build's check; npm ci runs only for one that is missing
# or holds other packages.
if command -v node >/dev/null 2>&1; then
  cat >"$work/bin/npm" <<STUB
#!/usr/bin/env bash
echo "npm \$* in \${PWD##*/}" >>"$work/calls"
STUB
  chmod +x "$work/bin/npm"
  lock='{"lockfileVersion":3,"packages":{"":{"name":"x"},"node_modules/a":{"version":"1.0.0","integrity":"sha512-A"},"node_modules/fsevents":{"version":"2.3.3","optional":true,"integrity":"sha512-F"}}}'
  record='{"lockfileVersion":3,"packages":{"node_modules/a":{"version":"1.0.0","integrity":"sha512-A"}}}'
  for folder in copied changed missing; do
    mkdir -p "$work/npm/$folder/node_modules"
    printf '%s' "$lock" >"$work/npm/$folder/package-lock.json"
    printf '%s' "$record" >"$work/npm/$folder/node_modules/.package-lock.json"
    touch -d '2020-01-01' "$work/npm/$folder/node_modules/.package-lock.json"
  done
  sed -i 's/1.0.0/1.0.1/' "$work/npm/changed/node_modules/.package-lock.json"
  touch -d '2020-01-01' "$work/npm/changed/node_modules/.package-lock.json"
  rm -r "$work/npm/missing/node_modules"
  : >"$work/calls"
  vx_fetch_npm_packages "$work/npm/copied" "$work/npm/changed" "$work/npm/missing" >/dev/null
  check "npm ci runs" "npm ci --ignore-scripts --no-audit --no-fund --no-progress --loglevel=http in changed
npm ci --ignore-scripts --no-audit --no-fund --no-progress --loglevel=http in missing" "$(cat "$work/calls")"
  if [ "$work/npm/copied/package-lock.json" -nt "$work/npm/copied/node_modules/.package-lock.json" ]; then
    echo "FAIL: the copied record is still older than the lock file"
    fail=1
  fi
fi
exit $fail
