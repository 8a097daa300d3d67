#!/bin/sh
# Send-to-reply time of a Claude prompt through the bridge, beside the fake CLI alone, with
# checkpoints off and on. Usage: bench/runs/send_reply.sh [rounds]  (after scripts/build.sh)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake --build "$root/build" --target bench_send_reply >/dev/null
uptime
"$root/build/bench_send_reply" "$@"
