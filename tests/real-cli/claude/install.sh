#!/usr/bin/env bash
# Installs the pinned Claude Code CLI from npm into tests/real-cli/claude/.cli (git-ignored).
# Quick when the pinned version is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version=2.1.351
dest="$here/.cli"
if [ -x "$dest/node_modules/.bin/claude" ] && [ "$(cat "$dest/.version" 2>/dev/null)" = "$version" ]; then
  exit 0
fi
rm -rf "$dest"
mkdir -p "$dest"
npm install --silent --no-audit --no-fund --prefix "$dest" "@anthropic-ai/claude-code@$version"
echo "$version" > "$dest/.version"
