#!/usr/bin/env bash
# Builds Varnel and runs every test: unit and integration tests (GoogleTest through CTest), the
# fake CLIs' self-test, and the browser tests in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
ctest --output-on-failure -j "$(nproc)"
