#!/usr/bin/env bash
# How long execute_claude_code takes to return (the run goes on after it), with the fake claude,
# beside the time to start that fake once (`claude --version`), in the same run.
#
#   bench/runs/execute_return.sh [path to varnel] [calls]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${1:-$root/build/varnel}"
calls="${2:-10}"
work="$(mktemp -d)"
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home/proj"
export PATH="$root/tests/fakes:$PATH"
HOME="$work/home" XDG_DATA_HOME="$work/data" VARNEL_HEADLESS=1 "$bin" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q 'Varnel UI:' "$work/out" 2>/dev/null && break; sleep 0.05; done
line="$(head -n1 "$work/out")"
port="$(sed -E 's|.*127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"$line")"
token="$(sed -E 's|.*token=([0-9a-f]+).*|\1|' <<<"$line")"
body="{\"projectPath\":\"$work/home/proj\",\"prompt\":\"hi\",\"model\":\"sonnet\"}"
times=()
for i in $(seq "$calls"); do
    t=$(curl -s -o /dev/null -w '%{time_total}' -X POST -H "X-Varnel-Token: $token" \
        -H 'Content-Type: application/json' -d "$body" "http://127.0.0.1:$port/ipc/execute_claude_code")
    times+=("$t")
    sleep 0.3  # let the fake's run end
done
starts=()
for i in 1 2 3 4 5; do
    s=$(date +%s.%N); claude --version >/dev/null; e=$(date +%s.%N)
    starts+=("$(awk -v s="$s" -v e="$e" 'BEGIN {printf "%.4f", e - s}')")
done
med() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
first="${times[0]}"; second="${times[1]}"
rest=$(med "${times[@]:2}")
printf 'execute_claude_code returning: first call %.0f ms, second %.0f ms, later calls median %.0f ms (%d calls; goal <= 50 ms besides starting the child)\n' \
    "$(awk -v t="$first" 'BEGIN {print t * 1000}')" "$(awk -v t="$second" 'BEGIN {print t * 1000}')" \
    "$(awk -v t="$rest" 'BEGIN {print t * 1000}')" "$calls"
printf '  reference: starting the fake claude once (--version), median %.0f ms\n' "$(awk -v t="$(med "${starts[@]}")" 'BEGIN {print t * 1000}')"
