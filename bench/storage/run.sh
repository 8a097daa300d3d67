#!/bin/sh
# Build and run the table-browser benchmark: storage_read_table on one million rows.
# Usage: bench/storage/run.sh [rows]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../src" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -O2 -DNDEBUG -I"$src" -o "$out/read_table_bench" \
    "$here/read_table_bench.cpp" \
    "$src/commands/storage/sqlite.cpp" "$src/commands/storage/agent_db.cpp" "$src/commands/storage/browser.cpp" \
    "$src/support/files.cpp" "$src/support/json.cpp" "$src/support/log.cpp" "$src/support/crypto.cpp" \
    "$src/support/time.cpp" \
    $(pkg-config --cflags --libs sqlite3 fmt libcrypto) -lpthread
"$out/read_table_bench" "$@"
