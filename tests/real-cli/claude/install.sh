#!/usr/bin/env bash
# Installs the pinned Claude Code CLI from npm into tests/real-cli/claude/.cli (git-ignored).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
install_cli "$here/.cli" claude @anthropic-ai/claude-code 2.1.351
