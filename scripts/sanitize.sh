#!/usr/bin/env bash
# Builds a second tree, build-asan/, with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the unit and integration tests there (the browser tests run in build/ only). Embeds the
# front-end as web/dist holds it (scripts/build.sh builds it). Any sanitizer report fails a test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DVARNEL_SANITIZE=ON -DVARNEL_WERROR=ON \
  -DVARNEL_BUILD_WEB=OFF "${launcher[@]}" >/dev/null
cmake --build build-asan -j "${VARNEL_JOBS:-$(nproc)}" --target varnel varnel_unit varnel_integration
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd build-asan
# The desktop window test runs the window toolkit (GTK, WebKit, D-Bus), whose own allocations the
# leak checker reports; it runs in build/ only.
ctest --output-on-failure -j "${VARNEL_JOBS:-$(nproc)}" -R '^(unit|integration)\.' -E 'DesktopWindow'
