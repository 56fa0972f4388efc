#!/usr/bin/env bash
# Installs what is missing, builds a release build, installs the service into
# an installation tree and starts it from there in the foreground.
#   ./run.sh [prefix]   prefix: the installation directory (default: install/
#                       in this checkout); an existing conf/vigilox.conf stays.
# VX_BUILD_DIR (default build/release) and VX_JOBS (default: all processors)
# choose the build directory and the number of parallel compile jobs.
set -euo pipefail
# A relative prefix names a directory below the one run.sh is called from.
PREFIX=
if [ -n "${1:-}" ]; then
  case $1 in
    /*) PREFIX=$1 ;;
    *) PREFIX=$PWD/$1 ;;
  esac
fi
cd "$(dirname "$0")"
source tools/install-deps.sh
vx_install_deps
# The files the build embeds; the browser test's driver is not needed here.
vx_fetch_npm_packages tools/chartjs tools/webgui

BUILD_DIR=${VX_BUILD_DIR:-build/release}
JOBS=${VX_JOBS:-$(nproc)}
PREFIX=${PREFIX:-$PWD/install}
# Configure once; later builds re-run CMake by themselves when a CMake file
# changed.
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=OFF
fi
cmake --build "$BUILD_DIR" -j "$JOBS"
cmake --install "$BUILD_DIR" --prefix "$PREFIX"

# In the foreground with its console: ESC, "a" or Ctrl-C stop it, "s"
# reloads the configuration; SIGTERM stops it too.
exec "$PREFIX/bin/vigilox_l64" -run
