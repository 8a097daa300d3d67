#!/bin/sh
# Build and run the Gemini settings tab benchmark: the tab's commands and "Use this path" against a
# slowly starting CLI, beside that CLI's --version alone.
# Usage: bench/gemini/run_settings.sh [build folder] [runs] [cli]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
shift || true
cmake --build "$build" --target bench_settings_tab -j"${VARNEL_JOBS:-4}" >/dev/null
"$build/bench_settings_tab" "$@"
