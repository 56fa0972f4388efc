#!/usr/bin/env bash
# The administration surface under a flood: the built service in a network
# namespace of its own gets 2,000 idle or trickling connections to its web
# API listener (port 443) from one address and 100 connections to its remote
# manager from a local user without an account; an administrator must still
# log in within 2 s and the proxy must still answer. The same 2-second
# bound for the floods of a local user and of 89 LAN hosts (half-finished
# TLS handshakes, remote-manager connections that come again). Runs the
# flood tests of the web API suite with the bench's figures; prints the
# login time.
#   bench/admin_flood.sh [build directory, default build/asan]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build/asan}
VX_FLOOD_CONNECTIONS=2000 VX_FLOOD_LOGIN_MS=2000 \
  "$BUILD_DIR/tests/webapi_tests" --gtest_filter='ApiFloodProgram.*:AdminSurfaceProgram.*' \
  --gtest_output="json:${TMPDIR:-/tmp}/admin_flood.json"
grep -o '"admin_login_ms": "*[0-9]*' "${TMPDIR:-/tmp}/admin_flood.json" || true
