#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts the service in
# the foreground on its default configuration.
set -euo pipefail
cd "$(dirname "$0")"
source tools/install-deps.sh
vx_install_deps

BUILD_DIR=${VX_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)"

# In the foreground with its console: ESC, "a" or Ctrl-C stop it, "s"
# reloads the configuration.
exec "$BUILD_DIR/vigilox_l64" -run
