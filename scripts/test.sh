#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, then the sanitizer builds of the C++
# tests (scripts/sanitize.sh); exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZC_BUILD_DIR:-$root/build}"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

. "$root/scripts/test_env.sh"

status=0
if [ -f "$root/ui/package.json" ]; then
  (cd "$root/ui" && npx vitest run) || status=1
fi
(cd "$build" && ctest --output-on-failure -j "$(nproc)") || status=1
bash "$root/scripts/sanitize.sh" || status=1
exit $status
