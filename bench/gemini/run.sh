#!/bin/sh
# Build and run the chat-opening benchmark: JSONL chats of 1, 10 and 30 MB read into their messages
# and written as the detail answer, beside a per-line JSON parse of the same text.
# Usage: bench/gemini/run.sh [build folder] [runs]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
shift || true
cmake --build "$build" --target bench_chats -j"${VARNEL_JOBS:-4}" >/dev/null
"$build/bench_chats" "$@"
