#!/usr/bin/env bash
# Installs what is missing, builds the page and the program, starts the service stand-in on a
# free port and the application against it: on the user's display, or under Xvfb (with a small
# window manager) when there is none. The stand-in stops when the application ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZC_BUILD_DIR:-$root/build}"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
app="$build/zephyr-cast"
standin="$build/tools/service_standin/zc-service-standin"
if [ ! -x "$app" ]; then
  echo "The page is not built (ui/dist is missing), so the program zephyr-cast was left out." >&2
  exit 1
fi

scratch=$(mktemp -d)
service=""
xvfb=""
wm=""
stop() {
  for pid in $wm $xvfb $service; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap stop EXIT

mkdir "$scratch/service"
"$standin" --dir "$scratch/service" >"$scratch/service.json" &
service=$!
for _ in $(seq 100); do
  [ -s "$scratch/service.json" ] && break
  kill -0 "$service" 2>/dev/null || { echo "The service stand-in did not start." >&2; exit 1; }
  sleep 0.1
done
ready=$(head -n1 "$scratch/service.json")
SERVER_URL=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' <<<"$ready")
ZEPHYRCAST_EXTRA_CA_FILE=$(sed -n 's/.*"ca_file":"\([^"]*\)".*/\1/p' <<<"$ready")
if [ -z "$SERVER_URL" ] || [ -z "$ZEPHYRCAST_EXTRA_CA_FILE" ]; then
  echo "The service stand-in did not report its address: $ready" >&2
  exit 1
fi
export SERVER_URL ZEPHYRCAST_EXTRA_CA_FILE
echo "Service stand-in at $SERVER_URL"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: starting the application under Xvfb."
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
  xvfb=$!
  for _ in $(seq 100); do
    [ -s "$scratch/display" ] && break
    sleep 0.1
  done
  export DISPLAY=":$(head -n1 "$scratch/display")"
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  echo "Display $DISPLAY"
fi
"$app"
