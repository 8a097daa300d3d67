#!/usr/bin/env bash
# Configures and builds Varnel (and its tests) in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
launcher=()
# ccache, where installed, makes rebuilds in other checkouts of the tree cheap; paths are hashed
# relative to the checkout so that every checkout shares one cache.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" ${VARNEL_CMAKE_ARGS:-} >/dev/null
cmake --build build -j "${VARNEL_JOBS:-$(nproc)}"
