#!/usr/bin/env bash
# Installs what is missing, builds a release build, installs the service into
# an installation tree and starts it from there in the foreground.
#   ./run.sh [prefix]   prefix: the installation directory (default: install/
#                       in this checkout); an existing conf/vigilox.conf stays.
set -euo pipefail
cd "$(dirname "$0")"
source tools/install-deps.sh
vx_install_deps

BUILD_DIR=${VX_BUILD_DIR:-build/release}
PREFIX=${1:-$PWD/install}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)"
cmake --install "$BUILD_DIR" --prefix "$PREFIX"

# In the foreground with its console: ESC, "a" or Ctrl-C stop it, "s"
# reloads the configuration.
exec "$PREFIX/bin/vigilox_l64" -run
