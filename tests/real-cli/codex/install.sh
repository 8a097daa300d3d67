#!/usr/bin/env bash
# Installs the pinned Codex CLI from npm into tests/real-cli/codex/.cli (git-ignored).
# Quick when the pinned version is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version=0.177.3
dest="$here/.cli"
if [ -x "$dest/node_modules/.bin/codex" ] && [ "$(cat "$dest/.version" 2>/dev/null)" = "$version" ]; then
  exit 0
fi
rm -rf "$dest"
mkdir -p "$dest"
npm install --silent --no-audit --no-fund --prefix "$dest" "@openai/codex@$version"
echo "$version" > "$dest/.version"
