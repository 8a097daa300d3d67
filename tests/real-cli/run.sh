#!/usr/bin/env bash
# End-to-end tests of Varnel with the real `claude`, `codex` and `gemini` CLIs (pinned versions from
# npm) against our own small fake APIs on loopback. Each folder tests/real-cli/<engine>/ has:
#   install.sh  installs its pinned CLI (network: npm registry); runs outside the namespace
#   test.sh     the test itself; runs inside a network namespace with only loopback
# Both source common.sh, the steps they share (installing a pinned CLI, the throw-away folder,
# waiting for the fake API, starting Varnel in an isolated home).
# Usage: run.sh VARNEL_BINARY [engine...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath -m "$1"); shift
engines=("$@")
if [ ${#engines[@]} -eq 0 ]; then
  for d in "$here"/*/; do [ -f "$d/test.sh" ] && engines+=("$(basename "$d")"); done
fi
passed=0; failed=0
for e in "${engines[@]}"; do
  echo "== real-cli $e"
  if bash "$here/$e/install.sh" && VARNEL_BIN="$bin" bash "$here/netns.sh" bash "$here/$e/test.sh"; then
    echo "== real-cli $e: passed"; passed=$((passed + 1))
  else
    echo "== real-cli $e: FAILED"; failed=$((failed + 1))
  fi
done
echo "real-cli: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
