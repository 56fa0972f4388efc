#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Sourced by run.sh and test.sh.
set -euo pipefail

# What building and running the service need (run.sh). "locales" carries
# the C library's character maps and "unicode-data" the Unihan mappings
# that some character-set tables are read from at build time.
VX_BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libsqlite3-dev zlib1g-dev libbz2-dev liblzma-dev libbrotli-dev
  libucl-dev rapidjson-dev
  python3 ccache
  nodejs npm
  locales unicode-data
)

# What the tests and benches add (test.sh): libraries, the real tools that
# results are checked against, and the peers the tests talk to. The peers'
# own services are never left running: see vx_install_packages.
VX_TEST_PACKAGES=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libldap-dev libpcre2-dev libgmime-3.0-dev
  gzip bzip2 openssl gawk bsdiff
  zip unzip p7zip-full sharutils macutils sqlite3 ncompress tnef
  slapd ldap-utils
  mingw-w64
  gcab cabextract
  arj lhasa jlha-utils libarchive-tools
  dnsmasq-base spfquery spf-tools-perl spamd
  nftables
  arc nomarch nsis
  python3-pyftpdlib
  curl nginx-light tinyproxy squid wrk
  lld iproute2 wine64
  socat icu-devtools
  postfix swaks
  dovecot-pop3d dovecot-imapd python3-aiosmtpd
  chromium
)

# The peers only the load benches run (bench/proxy_load.sh): e2guardian and
# the squid -> c-icap -> clamd chain. clamav-daemon brings clamav-freshclam,
# whose service fetches virus databases from the Internet: the install
# leaves it stopped and disabled like every peer service below, and the
# bench gives clamd a database of its own.
VX_BENCH_PACKAGES=(
  e2guardian c-icap libc-icap-mod-virus-scan clamav-daemon
)

# The services that packages of the lists bring; the install leaves none of
# them running or enabled (postfix would hold port 25, which the SMTP relay
# needs).
VX_PEER_SERVICES=(
  postfix dovecot nginx squid slapd tinyproxy spamd spamassassin
  e2guardian c-icap clamav-daemon clamav-freshclam
)

# Installs those of the named packages that are missing. No service starts
# during the install: a policy-rc.d that refuses every start is in place
# while apt-get runs (only when the host has none), and where systemd runs,
# the peers' services are stopped and disabled afterwards.
# How far a package is installed: "installed" (also with its triggers still
# to run: its files are in place and configured), "half" (unpacked or
# configured only in part, as an interrupted install or upgrade leaves it;
# "dpkg --configure -a" completes it) or "missing".
vx_package_state() {
  case "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" in
    "install ok installed" | "install ok triggers-pending" | "install ok triggers-awaited") echo installed ;;
    "install ok unpacked" | "install ok half-configured" | "install ok half-installed") echo half ;;
    *) echo missing ;;
  esac
}

vx_install_packages() {
  local missing=()
  local half=0
  local pkg
  for pkg in "$@"; do
    # Node.js from another source (NodeSource's nodejs) brings its own npm
    # and conflicts with Debian's npm package: the command is what counts.
    if [ "$pkg" = npm ] && command -v npm >/dev/null 2>&1; then
      continue
    fi
    case "$(vx_package_state "$pkg")" in
      installed) ;;
      half) half=1; missing+=("$pkg") ;;
      *) missing+=("$pkg") ;;
    esac
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  # Half-installed packages (an interrupted install or upgrade) are
  # completed first: apt-get would stop on them.
  if [ $half -eq 1 ]; then
    echo "Completing packages that an interrupted install left half done: dpkg --configure -a"
    $sudo dpkg --configure -a || return $?
    local still=()
    for pkg in "${missing[@]}"; do
      [ "$(vx_package_state "$pkg")" = installed ] || still+=("$pkg")
    done
    missing=("${still[@]}")
    if [ ${#missing[@]} -eq 0 ]; then
      return 0
    fi
  fi
  echo "Installing missing packages: ${missing[*]}"
  local policy=/usr/sbin/policy-rc.d
  local own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Installing Vigilox packages: no service starts.\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    own_policy=1
  fi
  local rc=0
  # Another apt or dpkg at work (an automatic upgrade) holds the package
  # lock for a while: wait for it rather than fail.
  { $sudo apt-get -o DPkg::Lock::Timeout=600 update &&
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y "${missing[@]}"; } || rc=$?
  if [ $own_policy -eq 1 ]; then $sudo rm -f "$policy"; fi
  vx_stop_peer_services
  return $rc
}

# Stops and disables the peers' services where systemd runs.
vx_stop_peer_services() {
  [ -d /run/systemd/system ] || return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  local unit
  for unit in "${VX_PEER_SERVICES[@]}"; do
    if systemctl list-unit-files "$unit.service" 2>/dev/null | grep -q "^$unit.service"; then
      $sudo systemctl disable --now "$unit.service" >/dev/null 2>&1 || true
    fi
  done
}

# What run.sh needs.
vx_install_deps() {
  vx_install_packages "${VX_BUILD_PACKAGES[@]}"
}

# What test.sh needs: the build's packages and the tests'.
vx_install_test_deps() {
  vx_install_packages "${VX_BUILD_PACKAGES[@]}" "${VX_TEST_PACKAGES[@]}"
}

# What the load benches add to the tests' packages.
vx_install_bench_deps() {
  vx_install_packages "${VX_BUILD_PACKAGES[@]}" "${VX_TEST_PACKAGES[@]}" "${VX_BENCH_PACKAGES[@]}"
}

# True when the kernel runs 32-bit x86 programs: runs a 93-byte static
# i386 program that only exits with status 0.
vx_kernel_runs_i386() {
  local probe
  probe=$(mktemp)
  printf '\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80' >"$probe"
  chmod +x "$probe"
  local rc=0
  "$probe" 2>/dev/null || rc=$?
  rm -f "$probe"
  return $rc
}

# wine32 runs the 32-bit Windows helper's check; it needs the i386
# architecture and a kernel that runs 32-bit programs. Where either is
# missing the check skips and says why (wine32 is then not installed: it
# brings some 300 packages).
vx_install_wine32() {
  if [ "$(vx_package_state wine32:i386)" = installed ]; then
    return 0
  fi
  if ! vx_kernel_runs_i386; then
    echo "This kernel runs no 32-bit x86 programs: wine32 is not installed"
    return 0
  fi
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing wine32 (adds the i386 architecture)"
  if ! { $sudo dpkg --add-architecture i386 && $sudo apt-get update &&
         DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y wine32:i386; }; then
    echo "wine32 could not be installed: the 32-bit Windows helper check will skip"
  fi
}

# The npm packages whose files the build embeds (the charting script of the
# report pages, the administration GUI's libraries) and the browser test's
# driver (the browser itself is Debian's chromium): fetched once from the npm
# registry, each package named as it comes; later builds need no network.
# node_modules/.package-lock.json, which npm writes at every install, marks a
# folder as fetched, and the build fetches nothing while it is newer than the
# lock file (cmake/VxNpmFetch.cmake). Only the packages' files are taken:
# their package scripts never run (--ignore-scripts in every folder).
# Without arguments all three folders; with arguments the folders named
# (run.sh takes the two the build embeds, not the browser test's).
#
# A folder is taken as fetched by what it holds, not by its date: a
# node_modules copied from another machine with its times kept is older
# than the lock file of a fresh clone, and "npm ci" would remove it before
# fetching again (without the registry, nothing then). When npm's record
# names every package of the lock file at its version and checksum, the
# record's date is brought forward for the build's check.
vx_npm_packages_current() {
  local dir=$1
  local record=$dir/node_modules/.package-lock.json
  [ -f "$record" ] || return 1
  [ "$dir/package-lock.json" -nt "$record" ] || return 0
  command -v node >/dev/null 2>&1 || return 1
  node -e '
    const fs = require("fs");
    const dir = process.argv[1];
    const read = (name) => JSON.parse(fs.readFileSync(dir + "/" + name, "utf8")).packages || {};
    const want = read("package-lock.json");
    const have = read("node_modules/.package-lock.json");
    for (const [name, entry] of Object.entries(want)) {
      if (name === "") continue;
      const got = have[name];
      // Optional packages of other platforms are not installed here.
      if (got === undefined && entry.optional) continue;
      if (got === undefined || got.version !== entry.version || got.integrity !== entry.integrity)
        process.exit(1);
    }' "$dir" 2>/dev/null || return 1
  touch "$record"
}

vx_fetch_npm_packages() {
  local dir
  local dirs=("$@")
  if [ ${#dirs[@]} -eq 0 ]; then dirs=(tools/chartjs tools/webgui tests/webgui); fi
  for dir in "${dirs[@]}"; do
    if ! vx_npm_packages_current "$dir"; then
      echo "Fetching the npm packages of $dir from the npm registry"
      (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
        npm ci --ignore-scripts --no-audit --no-fund --no-progress --loglevel=http)
    fi
  done
}
