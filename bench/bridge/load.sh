#!/usr/bin/env bash
# The bridge under load: 100 clients x 1,000 calls of a cheap command with 10 listeners, alone
# and while ten usage scans run over about 390 MB of generated session files.
#
#   bench/bridge/load.sh [--size-mb N]
#   VARNEL_BIN=build-x/varnel bench/bridge/load.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${VARNEL_BIN:-$root/build/varnel}"
size_mb=390
[ "${1:-}" = "--size-mb" ] && size_mb="$2"
data="${LOAD_BENCH_HOME:-${TMPDIR:-/tmp}/varnel-load-bench-${size_mb}mb}"
ninja -C "$root/build" bench_load >/dev/null
[ -d "$data/.claude/projects" ] || python3 "$root/bench/usage/generate.py" "$data" --size-mb "$size_mb" >/dev/null
echo "usage data: $(du -sm "$data/.claude/projects" | cut -f1) MB"
"$root/build/bench_load" "$bin" "$data" 100 1000
