#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Sourced by run.sh and test.sh.
set -euo pipefail

VX_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev libsqlite3-dev zlib1g-dev libbz2-dev liblzma-dev
  libucl-dev rapidjson-dev libldap-dev
  python3 gzip openssl gawk libpcre2-dev bsdiff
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
)

vx_install_deps() {
  local missing=()
  local pkg
  for pkg in "${VX_PACKAGES[@]}"; do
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
