#!/usr/bin/env bash
# Installs what is missing, builds the page and the program, and starts the application: on
# the user's display, or under Xvfb (with a small window manager) when there is none.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZC_BUILD_DIR:-$root/build}"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
app="$build/zephyr-cast"
if [ ! -x "$app" ]; then
  echo "The page is not built (ui/dist is missing), so the program zephyr-cast was left out." >&2
  exit 1
fi
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app"
fi

echo "No display: starting the application under Xvfb."
scratch=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
xvfb=$!
wm=""
trap 'kill $wm $xvfb 2>/dev/null || true; rm -rf "$scratch"' EXIT
for _ in $(seq 100); do
  [ -s "$scratch/display" ] && break
  sleep 0.1
done
export DISPLAY=":$(head -n1 "$scratch/display")"
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
echo "Display $DISPLAY"
"$app"
