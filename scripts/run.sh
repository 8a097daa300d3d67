#!/usr/bin/env bash
# Builds Varnel and starts it. With a display it opens its window; without one (or with
# VARNEL_HEADLESS=1) it prints the address to open in a browser.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec ./build/varnel
