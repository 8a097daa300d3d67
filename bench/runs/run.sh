#!/bin/sh
# Build and run the run-streaming benchmark against a built varnel binary.
# Usage: bench/runs/run.sh [path to varnel] [lines] [pages] [claude runs]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
varnel=${1:-$root/build/varnel}
shift || true
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -O2 -DNDEBUG -I"$root/src" -I"$root/tests" \
    -DVARNEL_SOURCE_DIR="\"$root\"" -DVARNEL_BINARY="\"$varnel\"" \
    -o "$out/bench_runs" "$here/bench_runs.cpp" "$root/tests/common/harness.cpp" -lpthread
"$out/bench_runs" "$@"
