#!/usr/bin/env bash
# Runs a command in a new network namespace whose only interface is loopback, so nothing it starts
# can reach another host. Needs root (CI runs as root).
set -euo pipefail
exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
