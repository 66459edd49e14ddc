#!/usr/bin/env bash
# Builds the C++ tests with sanitizers, each set in its own folder, and runs them:
# AddressSanitizer with UndefinedBehaviorSanitizer and leak detection over every C++ test but
# the end-to-end ones (build-asan/), ThreadSanitizer over the modules that share state between
# threads (build-tsan/). Exits non-zero when a test fails or a sanitizer reports. The page is
# not needed. CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL set the parallelism (default:
# every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
suppressions="$root/scripts/sanitizers"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

# build_with <folder> <sanitizer flags> <shell ON|OFF> <target>...
build_with() {
  local dir=$1 flags=$2 shell=$3
  shift 3
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
      -DZC_BUILD_SHELL="$shell" -DZC_BUILD_BENCH=OFF
  fi
  cmake --build "$dir" --target "$@"
}

. "$root/scripts/test_env.sh"

status=0

asan="$root/build-asan"
build_with "$asan" "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  ON zc_tests zc_allocation_tests zc_shell_tests
(
  # The slower unwinder records allocations through libraries without frame pointers, so that
  # a leak suppression can name the function of such a library that allocated.
  export ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0
  export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="suppressions=$suppressions/ubsan.supp:print_stacktrace=1:halt_on_error=1"
  cd "$asan" && ctest --output-on-failure -E '^(e2e|page_build)\.'
) || status=1

tsan="$root/build-tsan"
build_with "$tsan" "-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" OFF zc_tests \
  zc_allocation_tests
(
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  modules="ffmpeg_runner|ffmpeg_runner_real|ffmpeg_batch|telemetry|hardware_encoders|process"
  modules+="|download|libs_check|updater|request_util|frontend_log|video_probe|folder_call"
  # ThreadSanitizer's shadow memory alone passes the bounds of the memory tests, which the other
  # builds check.
  cd "$tsan" && ctest --output-on-failure -R "^($modules)\." -E '_with_bounded_memory$'
) || status=1

exit $status
