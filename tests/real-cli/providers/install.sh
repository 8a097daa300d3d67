#!/usr/bin/env bash
# The provider test uses the pinned Codex and Gemini CLIs that their own tests install.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/../codex/install.sh"
bash "$here/../gemini/install.sh"
