#!/usr/bin/env bash
# Installs what is missing, builds vellmar-agent and starts it on the example host
# (examples/stand-in-host). With a display it simply runs the program. Without one it runs it
# under Xvfb, saves a screenshot of the window to out/vellmar-agent.png (or $SCREENSHOT),
# then closes the window, which ends the program and its host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j4 --target vellmar-agent example-resources x11_close_window

exe=$root/build/agent-shell-wexel/src/vellmar-agent
export VELLMAR_RESOURCE_DIR=${VELLMAR_RESOURCE_DIR:-$root/build/agent-shell-wexel/src/resources}

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$exe"
fi

shot=${SCREENSHOT:-$root/out/vellmar-agent.png}
mkdir -p "$(dirname "$shot")"
export SCREENSHOT=$shot EXE=$exe CLOSE=$root/build/window-shell/x11_close_window
# Data of this run stays apart from the user's own, unless the caller chose a directory.
export VELLMAR_USER_DATA_DIR=${VELLMAR_USER_DATA_DIR:-$root/out/user-data}
export GSETTINGS_BACKEND=memory GTK_IM_MODULE=none NO_AT_BRIDGE=1 VELLMAR_APP_UPDATE=${VELLMAR_APP_UPDATE:-0}

exec "$root/scripts/with-xvfb.sh" -s 1600x1000x24 dbus-run-session -- bash -c '
  set -euo pipefail
  log=$(mktemp)
  "$EXE" >"$log" 2>&1 &
  pid=$!
  echo "run: vellmar-agent started (pid $pid); waiting for the host page"
  # The stand-in page reports to its host once it has talked to the shell; the launcher
  # echoes that line. Bounded only as a guard against a hang.
  for _ in $(seq 600); do
    grep -q "page shown in the desktop window" "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$log"
  if ! grep -q "page shown in the desktop window" "$log"; then
    echo "run: the page did not show" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
  fi
  win=$(xdotool search --name "^Ostine$" | head -n1)
  sleep 1  # let the page paint before the picture is taken
  import -window "$win" "$SCREENSHOT"
  echo "run: screenshot saved to $SCREENSHOT"
  "$CLOSE" "$win"
  code=0; wait "$pid" || code=$?
  echo "run: vellmar-agent ended with $code"
'
