#!/usr/bin/env bash
# Runs a command under an X server of its own: with-xvfb.sh [-s WxHxD] command args...
# Xvfb chooses a free display itself (-displayfd), so any number of runs at once never
# race for the same display number, as `xvfb-run -a` can. -noreset keeps the server up between
# clients: a test that starts the program again right after it ended would otherwise meet the
# server in the middle of its reset and fail to open the display.
set -euo pipefail
screen=1600x1000x24
if [ "${1:-}" = "-s" ]; then screen=$2; shift 2; fi
dir=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb_pid=$!
# The server writes its display number and a newline once it accepts clients.
for _ in $(seq 600); do
  if grep -q '^[0-9]\+$' "$dir/display" 2>/dev/null; then break; fi
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then cat "$dir/xvfb.log" >&2; exit 1; fi
  sleep 0.05
done
if ! grep -q '^[0-9]\+$' "$dir/display"; then
  echo "with-xvfb: the X server did not come up" >&2; cat "$dir/xvfb.log" >&2; exit 1
fi
export DISPLAY=:$(head -n1 "$dir/display")
unset WAYLAND_DISPLAY
status=0
"$@" || status=$?
exit $status
