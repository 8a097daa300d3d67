#!/usr/bin/env bash
# Formats the C++ sources (src, tests, tools, bench) with the repository's .clang-format.
#   scripts/format.sh          rewrites the files in place
#   scripts/format.sh --check  changes nothing; lists every file that differs and fails if any does
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT="${CLANG_FORMAT:-clang-format-14}"
command -v "$CLANG_FORMAT" >/dev/null 2>&1 || CLANG_FORMAT=clang-format
if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
  echo "format.sh: clang-format is not installed (scripts/install.sh installs it)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
  'tools/*.cpp' 'tools/*.hpp' 'bench/*.cpp' 'bench/*.hpp')
if [ "${1:-}" = "--check" ]; then
  differ=0
  for f in "${files[@]}"; do
    if ! "$CLANG_FORMAT" --style=file "$f" | cmp -s - "$f"; then
      echo "needs formatting: $f"
      differ=$((differ + 1))
    fi
  done
  if [ "$differ" -gt 0 ]; then
    echo "format.sh: $differ of ${#files[@]} files differ from .clang-format (run scripts/format.sh)" >&2
    exit 1
  fi
  exit 0
fi
"$CLANG_FORMAT" --style=file -i "${files[@]}"
