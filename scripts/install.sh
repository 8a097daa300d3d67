#!/usr/bin/env bash
# Installs everything Varnel needs to build, run and test: Debian packages and the web
# front-end's npm packages. Idempotent; run as root (or with sudo available).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries
  nlohmann-json3-dev libsimdjson-dev libsqlite3-dev libtomlplusplus-dev libboost1.81-dev
  libcurl4-openssl-dev libpcre2-dev libicu-dev libhowardhinnant-date-dev libssl-dev libfmt-dev
  libbrotli-dev zlib1g-dev libwebkit2gtk-4.1-dev
  # tests
  libgtest-dev libgmock-dev xvfb xauth x11-apps x11-utils chromium
  # the format check (scripts/format.sh, with the repository's .clang-format)
  clang-format
  # run time: git for checkpoints, xdg-open for opening files, a CJK font for the Chinese texts
  # of the tools and settings (small; the window and the browser tests draw them with it)
  xdg-utils fonts-wqy-microhei
  # real-CLI end-to-end tests: a network namespace with only loopback
  iproute2 util-linux
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages, wherever there is a lock file
for dir in web; do
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
