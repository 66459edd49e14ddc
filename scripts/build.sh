#!/usr/bin/env bash
# Configures (once) and builds into build/; incremental when build/ is kept. The page is built
# first, with the service address of the CMake cache (ZC_DEFAULT_SERVER_URL), so that one
# setting serves the back end and the page.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZC_BUILD_DIR:-$root/build}"
configure() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
}
configured_now=false
if [ ! -f "$build/build.ninja" ]; then
  configure
  configured_now=true
fi
if [ -d "$root/ui" ] && [ -f "$root/ui/package.json" ]; then
  server_url=$(sed -n 's/^ZC_DEFAULT_SERVER_URL:STRING=//p' "$build/CMakeCache.txt")
  (cd "$root/ui" && ZC_DEFAULT_SERVER_URL="$server_url" npm run --silent build)
  # The first configuration ran before the page existed and left the program out.
  if $configured_now; then configure; fi
fi
cmake --build "$build" -j "$(nproc)"
