#!/usr/bin/env bash
# Time get_usage_stats over about 1 GB of generated Claude session files, through the real
# program's bridge, with a cold and a warm page cache. Prints MB/s.
#
#   bench/usage/run.sh [--size-mb N] [--keep]
#   VARNEL_BIN=build-x/varnel bench/usage/run.sh
#
# The session files are generated once into $USAGE_BENCH_HOME (default: a folder under the
# temporary folder) and reused by later runs; --keep leaves them in place at the end.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${VARNEL_BIN:-$root/build/varnel}"
size_mb=1024
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --size-mb) size_mb="$2"; shift 2 ;;
        --keep) keep=1; shift ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
bench_home="${USAGE_BENCH_HOME:-${TMPDIR:-/tmp}/varnel-usage-bench-${size_mb}mb}"
[ -x "$bin" ] || { echo "no program at $bin (set VARNEL_BIN)" >&2; exit 2; }

if [ ! -d "$bench_home/.claude/projects" ]; then
    python3 "$here/generate.py" "$bench_home" --size-mb "$size_mb"
fi
bytes=$(find "$bench_home/.claude/projects" -name '*.jsonl' -printf '%s\n' | awk '{s+=$1} END {print s}')
files=$(find "$bench_home/.claude/projects" -name '*.jsonl' | wc -l)
mb=$(awk -v b="$bytes" 'BEGIN {printf "%.1f", b / 1e6}')
echo "data: $files files, $mb MB"

work="$(mktemp -d)"
cleanup() {
    [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
    [ "$keep" = 1 ] || [ -n "${USAGE_BENCH_HOME:-}" ] || rm -rf "$bench_home"
}
trap cleanup EXIT

HOME="$bench_home" XDG_DATA_HOME="$work/data" VARNEL_HEADLESS=1 "$bin" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q 'Varnel UI:' "$work/out" 2>/dev/null && break; sleep 0.1; done
line="$(head -n1 "$work/out")"
port="$(sed -E 's|.*127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"$line")"
token="$(sed -E 's|.*token=([0-9a-f]+).*|\1|' <<<"$line")"

call() {  # prints seconds; the answer goes to $work/answer
    curl -s -o "$work/answer" -w '%{time_total}' -X POST -H "X-Varnel-Token: $token" \
        -H 'Content-Type: application/json' -d '{}' "http://127.0.0.1:$port/ipc/get_usage_stats"
}
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN {printf "%.3f s  %.0f MB/s", s, b / 1e6 / s}'; }

sync
if echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; then
    echo "cold cache: $(rate "$(call)")"
else
    echo "cold cache: not measured (cannot write /proc/sys/vm/drop_caches here)"
fi
best=""
for i in 1 2 3 4 5; do
    t="$(call)"
    echo "warm run $i: $(rate "$t")"
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN {exit !(a < b)}'; then best="$t"; fi
done
echo "warm best: $(rate "$best")"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("entries counted:", d["total_sessions"], " total cost: %.2f" % d["total_cost"], " models:", len(d["by_model"]), " days:", len(d["by_date"]), " projects:", len(d["by_project"]))' "$work/answer"
