#!/usr/bin/env bash
# Fails when an include points upwards across the layers of src/, or when two command modules
# include each other (directly or through others). The build runs it (target `layers`), so an
# upward include fails the build.
#
#   main                       entry point, command table and dispatcher
#   commands                   one module per feature (src/commands/<module>)
#   shell  cli_discovery  process   the window shell and bridge; CLI discovery; the run engine
#   cli_files                  where the CLIs keep their files
#   support                    building blocks
#
# A folder includes its own headers and those of the layers below it; the three folders of the
# middle layer do not include each other.
set -euo pipefail
cd "$(dirname "$0")/../src"

rank() {
  case "$1" in
    support) echo 0 ;;
    cli_files) echo 1 ;;
    shell | cli_discovery | process) echo 2 ;;
    commands) echo 3 ;;
    main) echo 4 ;;
    *) echo "" ;;
  esac
}

fail=0
edges=""
while IFS= read -r file; do
  top="${file%%/*}"
  from_rank="$(rank "$top")"
  if [ -z "$from_rank" ]; then
    echo "check_layers: $file is in no layer (add its folder to scripts/check_layers.sh)" >&2
    fail=1
    continue
  fi
  module=""
  [ "$top" = commands ] && module="$(echo "$file" | cut -d/ -f2)"
  while IFS= read -r inc; do
    target="${inc%%/*}"
    [ "$target" = "$inc" ] && continue  # a header beside the file
    to_rank="$(rank "$target")"
    [ -z "$to_rank" ] && continue       # generated or third-party
    if [ "$target" != "$top" ] && [ "$to_rank" -ge "$from_rank" ]; then
      echo "check_layers: $file includes $inc: $top may include only layers below it" >&2
      fail=1
    fi
    if [ -n "$module" ] && [ "$target" = commands ]; then
      to_module="$(echo "$inc" | cut -d/ -f2)"
      [ "$to_module" != "$module" ] && edges+="$module $to_module"$'\n'
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.cpp' -o -name '*.hpp' | sed 's|^\./||' | sort)

# Command modules form no cycle: tsort reports one as a loop.
if [ -n "$edges" ]; then
  if ! printf '%s' "$edges" | sort -u | tsort >/dev/null 2>/tmp/check_layers.$$; then
    echo "check_layers: command modules include each other:" >&2
    sed 's/^tsort: /  /' /tmp/check_layers.$$ >&2
    fail=1
  fi
  rm -f /tmp/check_layers.$$
fi
exit "$fail"
