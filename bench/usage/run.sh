#!/usr/bin/env bash
# Time get_usage_stats over about 1 GB of generated Claude session files (about 4,500 files counting
# about 190,000 usage entries; see generate.py), through the real program's bridge: the first call (every file scanned), later calls with no file changed, and
# calls after one file changed; beside `cat` of every file in the same run; resident memory after
# 1 and 10 calls and its peak, beside the program's own before the first call. With --drop-caches (root, and a machine of your own) the first call
# also runs with a cold page cache.
#
#   bench/usage/run.sh [--size-mb N] [--keep] [--drop-caches]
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
drop=0
while [ $# -gt 0 ]; do
    case "$1" in
        --size-mb) size_mb="$2"; shift 2 ;;
        --keep) keep=1; shift ;;
        --drop-caches) drop=1; shift ;;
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

status_mib() { awk -v f="$1:" '$1 == f {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }
ms() { awk -v s="$1" 'BEGIN {printf "%.0f ms", s * 1000}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

if [ "$drop" = 1 ]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || echo "(cannot drop the page cache here)"
fi
idle="$(status_mib VmRSS)"
first="$(call)"
echo "first call, every file scanned:        $(rate "$first")"
after_one="$(status_mib VmRSS)"
unchanged=()
for i in 1 2 3 4 5; do unchanged+=("$(call)"); done
t="$(median "${unchanged[@]}")"
echo "no file changed, median of 5:          $(ms "$t")   (goal <= 15 ms)"
victim="$(find "$bench_home/.claude/projects" -name '*.jsonl' | sort | sed -n 1p)"
cp -p "$victim" "$work/victim.orig"
changed=()
for i in 1 2 3 4; do
    # One more counted line in one session file, as a running CLI appends them.
    printf '{"type":"assistant","timestamp":"2025-12-0%dT00:00:00.000Z","message":{"id":"bench_%s_%d","model":"claude-sonnet-4-5-20250929","usage":{"input_tokens":5,"output_tokens":7}},"requestId":"bench_req_%d"}\n' \
        "$i" "$$" "$i" "$i" >>"$victim"
    changed+=("$(call)")
done
cp -p "$work/victim.orig" "$victim"  # the generated files stay as they were
t="$(median "${changed[@]}")"
echo "after one file changed, median of 4:   $(ms "$t")   (goal <= 50 ms)"
after_ten="$(status_mib VmRSS)"
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "resident memory: before the first call $idle MiB, after 1 call $after_one MiB, after 10 calls $after_ten MiB, peak $(status_mib VmHWM) MiB (goal <= 100 MB)"
s0=$(date +%s.%N)
find "$bench_home/.claude/projects" -name '*.jsonl' -print0 | xargs -0 cat >/dev/null
s1=$(date +%s.%N)
echo "reference: cat of every file:          $(rate "$(awk -v a="$s0" -v b="$s1" 'BEGIN {print b - a}')")"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("entries counted:", d["total_sessions"], " total cost: %.2f" % d["total_cost"], " models:", len(d["by_model"]), " days:", len(d["by_date"]), " projects:", len(d["by_project"]))' "$work/answer"
