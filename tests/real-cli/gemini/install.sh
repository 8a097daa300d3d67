#!/usr/bin/env bash
# Installs the pinned Gemini CLI from npm into tests/real-cli/gemini/.cli (git-ignored).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
install_cli "$here/.cli" gemini @google/gemini-cli 0.72.0
