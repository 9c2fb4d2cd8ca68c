#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only loopback up, so that
# no connection or name lookup made by a test can leave the machine.
set -euo pipefail
if unshare -n true 2>/dev/null; then
  exec unshare -n -- bash -c 'ip link set lo up && exec "$@"' in-netns "$@"
fi
echo "in-netns: cannot create a network namespace here; running on the host's network" >&2
exec "$@"
