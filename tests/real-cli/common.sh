# Steps the real-CLI tests share; sourced by each engine's install.sh and test.sh.

# install_cli DEST BIN PACKAGE VERSION: installs PACKAGE@VERSION from npm into DEST (git-ignored);
# quick when that version is there already.
install_cli() {
  local dest=$1 bin=$2 package=$3 version=$4
  if [ -x "$dest/node_modules/.bin/$bin" ] && [ "$(cat "$dest/.version" 2>/dev/null)" = "$version" ]; then
    return 0
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  npm install --silent --no-audit --no-fund --prefix "$dest" "$package@$version"
  echo "$version" > "$dest/.version"
}

# make_work TEMPLATE: a fresh throw-away folder in $work (mktemp TEMPLATE), removed on exit together
# with every process whose id is added to $pids.
make_work() {
  : "${VARNEL_BIN:?VARNEL_BIN must name the varnel binary}"
  work=$(mktemp -d "$1")
  pids=()
  trap cleanup_work EXIT
}
cleanup_work() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# wait_for_files FILE...: waits (up to 10 s) until every FILE has content, as the fake servers
# write their port once they listen.
wait_for_files() {
  local f missing
  for _ in $(seq 100); do
    missing=
    for f in "$@"; do [ -s "$f" ] || missing=$f; done
    [ -z "$missing" ] && return 0
    sleep 0.1
  done
  echo "nothing was written to $missing"
  return 1
}

# isolated_env HOME TMPDIR: the environment of Varnel and the CLIs it starts: the throw-away home,
# Varnel's data under $work/data, headless, a plain shell and a UTF-8 locale.
isolated_env() {
  export HOME="$1" XDG_DATA_HOME="$work/data" VARNEL_HEADLESS=1 SHELL=/bin/sh LANG=C.UTF-8 TMPDIR="$2"
}

# start_varnel: starts $VARNEL_BIN in the background, waits for its address and sets $base (the
# page's origin) and $token.
start_varnel() {
  local url
  "$VARNEL_BIN" > "$work/varnel.out" 2> "$work/varnel.err" & pids+=($!)
  for _ in $(seq 200); do grep -q '^Varnel UI: ' "$work/varnel.out" && break; sleep 0.1; done
  url=$(sed -n 's/^Varnel UI: //p' "$work/varnel.out")
  [ -n "$url" ] || { echo "varnel did not start"; cat "$work/varnel.err"; exit 1; }
  base=${url%%/\?*}
  token=${url##*token=}
}

# varnel_log: what Varnel logged last, shown when a test fails.
varnel_log() {
  echo "--- varnel log (last lines)"
  tail -n 40 "$work/varnel.err"
}
