#!/usr/bin/env bash
# Configures (once) and builds into build/; incremental when build/ is kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZC_BUILD_DIR:-$root/build}"
if [ -d "$root/ui" ] && [ -f "$root/ui/package.json" ]; then
  (cd "$root/ui" && npm run --silent build)
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j "$(nproc)"
