#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts the service on
# its default configuration.
set -euo pipefail
cd "$(dirname "$0")"
source tools/install-deps.sh
vx_install_deps

BUILD_DIR=${VX_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)"

if [ -x "$BUILD_DIR/vigilox_l64" ]; then
  exec "$BUILD_DIR/vigilox_l64" -run
fi
echo "Built the common library in $BUILD_DIR; the service program is not part of this build yet."
