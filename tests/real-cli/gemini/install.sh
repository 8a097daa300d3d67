#!/usr/bin/env bash
# Installs the pinned Gemini CLI from npm into tests/real-cli/gemini/.cli (git-ignored).
# Quick when the pinned version is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version=0.72.0
dest="$here/.cli"
if [ -x "$dest/node_modules/.bin/gemini" ] && [ "$(cat "$dest/.version" 2>/dev/null)" = "$version" ]; then
  exit 0
fi
rm -rf "$dest"
mkdir -p "$dest"
npm install --silent --no-audit --no-fund --prefix "$dest" "@google/gemini-cli@$version"
echo "$version" > "$dest/.version"
