#!/usr/bin/env bash
# Installs what is missing and builds the application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZC_BUILD_DIR:-$root/build}"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
if [ ! -x "$build/zephyr-cast" ]; then
  echo "Built the core library and its tests in $build; the application window is not part of this build yet."
  exit 0
fi
exec "$build/zephyr-cast"
