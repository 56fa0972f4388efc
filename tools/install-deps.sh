#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Sourced by run.sh and test.sh.
set -euo pipefail

VX_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev libsqlite3-dev zlib1g-dev libbz2-dev liblzma-dev
  libucl-dev rapidjson-dev libldap-dev
  python3 gzip bzip2 openssl gawk libpcre2-dev bsdiff
  zip unzip p7zip-full sharutils macutils sqlite3 ncompress tnef
  slapd ldap-utils
  mingw-w64
  gcab cabextract
  arj lhasa jlha-utils libarchive-tools
  ccache
  dnsmasq-base spfquery spf-tools-perl spamd
  nftables
  arc nomarch nsis
  python3-pyftpdlib
  curl nginx-light tinyproxy squid wrk
  lld iproute2 wine64
  socat
  libgmime-3.0-dev
  postfix swaks
  dovecot-pop3d dovecot-imapd python3-aiosmtpd
  nodejs npm chromium
)

vx_install_deps() {
  local missing=()
  local pkg
  for pkg in "${VX_PACKAGES[@]}"; do
    # Node.js from another source (NodeSource's nodejs) brings its own npm
    # and conflicts with Debian's npm package: the command is what counts.
    if [ "$pkg" = npm ] && command -v npm >/dev/null 2>&1; then
      continue
    fi
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing missing packages: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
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
  if dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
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
# report pages, the administration GUI's libraries): fetched once; later
# builds need no network. Only the packages' files are taken: their package
# scripts never run (--ignore-scripts in every folder).
vx_fetch_npm_packages() {
  local dir
  for dir in tools/chartjs; do
    if [ ! -f "$dir/node_modules/chart.js/dist/chart.umd.js" ]; then
      echo "Fetching the npm packages of $dir"
      (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    fi
  done
  if [ ! -f tools/webgui/node_modules/.package-lock.json ]; then
    echo "Fetching the npm packages of tools/webgui"
    (cd tools/webgui && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  fi
  # The browser test's driver; the browser itself is Debian's chromium.
  if [ ! -f tests/webgui/node_modules/playwright-core/package.json ]; then
    echo "Fetching the npm packages of tests/webgui"
    (cd tests/webgui && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  fi
}
