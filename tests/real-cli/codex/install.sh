#!/usr/bin/env bash
# Installs the pinned Codex CLI from npm into tests/real-cli/codex/.cli (git-ignored).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
install_cli "$here/.cli" codex @openai/codex 0.177.3
# The real `claude` makes the session that is converted to Codex.
bash "$here/../claude/install.sh"
