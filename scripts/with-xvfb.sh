#!/usr/bin/env bash
# Runs a command under an X server of its own: with-xvfb.sh [-s WxHxD] command args...
# The display number is chosen here, not by the server: a server that picks its own number
# (-displayfd alone) only sees the servers of its own network namespace, so runs in separate
# namespaces (scripts/in-netns.sh) all took :0, replaced each other's socket file and compiled
# their keymaps into the same file, which failed a start now and then. Each run holds an flock
# on /tmp/.with-xvfb-<n>.lock while its server lives (the kernel drops it whatever way the run
# ends), and takes no number that another server's socket or lock file names. -noreset keeps
# the server up between clients: a test that starts the program again right after it ended
# would otherwise meet the server in the middle of its reset and fail to open the display.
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

# Numbers from 100 up stay clear of servers that choose their own, which count up from 0.
lock=
display=
failed=0
for n in $(seq 100 999); do
  if [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then continue; fi
  exec {lock}>>"/tmp/.with-xvfb-$n.lock"
  if ! flock -n "$lock"; then exec {lock}>&-; continue; fi
  # The server writes its display number and a newline once it accepts clients. Should it end
  # first instead (another kind of server took the number meanwhile), the next one is tried,
  # up to three times: a server that cannot start at all fails the same way each time.
  : >"$dir/display"
  Xvfb ":$n" -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" {lock}>&- &
  xvfb_pid=$!
  while kill -0 "$xvfb_pid" 2>/dev/null && ! grep -qx "$n" "$dir/display"; do sleep 0.05; done
  if grep -qx "$n" "$dir/display"; then display=$n; break; fi
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
  exec {lock}>&-
  if [ $((++failed)) -ge 3 ]; then break; fi
done
if [ -z "$display" ]; then
  echo "with-xvfb: no X server came up" >&2; cat "$dir/xvfb.log" >&2 2>/dev/null || true; exit 1
fi
export DISPLAY=:$display
unset WAYLAND_DISPLAY
status=0
"$@" {lock}>&- || status=$?
exit $status
