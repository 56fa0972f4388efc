#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test.
set -euo pipefail
cd "$(dirname "$0")"
source tools/install-deps.sh
vx_install_test_deps
vx_install_wine32
vx_fetch_npm_packages

# Every include must point to the file's own layer or one below.
python3 tools/check-layers.py

BUILD_DIR=${VX_BUILD_DIR:-build/asan}
JOBS=${VX_JOBS:-$(nproc)}
# Most of the tests' time is waiting (for a service's time-out, a browser, a
# peer), not computing: a test keeps a processor busy about 40 % of its run,
# so on a machine of one or two processors ctest runs two tests a processor.
# Larger machines run one a processor: tests with time bounds keep their
# slack when many start at once.
TEST_JOBS=${VX_TEST_JOBS:-$((JOBS <= 2 ? 2 * JOBS : JOBS))}

# ccache is installed with the other packages; CMake uses it when present.

# Configure once; later builds re-run CMake by themselves when a CMake file
# changed.
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
    -DVX_SANITIZE=ON -DVX_BUILD_TESTS=ON -DVX_BUILD_BENCH=ON
fi
cmake --build "$BUILD_DIR" -j "$JOBS"

# intercept_tls_get_addr=0: the leak checker's record of the thread-local
# blocks of libraries loaded at run time (the engine, the filter library)
# is read from the C library's private allocation headers, which this C
# library no longer lays out as the sanitizer expects: at exit it walked a
# made-up range and crashed after the test had passed. Without the record,
# memory reachable only from those blocks would be reported as a leak, so
# the check stays as strict.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ROOT=$PWD
cd "$BUILD_DIR"
status=0
ctest --output-on-failure -j "$TEST_JOBS" --timeout 600 || status=$?
# Tests that could not run here (a missing peer, no privileges) say why.
python3 "$ROOT/tools/skipped-tests.py" .
exit $status
