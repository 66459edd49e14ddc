#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, then the sanitizer builds of the C++
# tests (scripts/sanitize.sh); exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZC_BUILD_DIR:-$root/build}"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

# Every test run keeps its XDG folders in a temporary folder.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

status=0
if [ -f "$root/ui/package.json" ]; then
  (cd "$root/ui" && npx vitest run) || status=1
fi
(cd "$build" && ctest --output-on-failure -j "$(nproc)") || status=1
bash "$root/scripts/sanitize.sh" || status=1
exit $status
