#!/usr/bin/env bash
# Builds the project with a sanitizer into a folder of its own and runs every test under it, with
# the same set-up as tools/test.sh (missing packages, one Xvfb display, Mesa's software Vulkan).
#
#   tools/sanitize.sh address   address and undefined-behaviour sanitizers, leaks included
#   tools/sanitize.sh thread    thread sanitizer
#
# Any sanitizer report ends its process with an error, so the test that made it fails. Extra
# arguments go to ctest (e.g. -R LogTest). PELMORA_SANITIZE_BUILD_DIR moves the build folder
# (default: build-asan or build-tsan beside the sources); PELMORA_JOBS bounds the parallelism.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

kind=${1:-}
case "$kind" in
  address) flags=address,undefined; folder=build-asan ;;
  thread) flags=thread; folder=build-tsan ;;
  *)
    echo "usage: $0 address|thread [ctest arguments...]" >&2
    exit 2
    ;;
esac
shift

# Sanitized code runs several times slower; every test's time limit grows by this factor.
scale=${PELMORA_SANITIZE_TIMEOUT_SCALE:-4}

export PELMORA_BUILD_DIR=${PELMORA_SANITIZE_BUILD_DIR:-$root/$folder}
"$root/tools/setup.sh"
cmake -S "$root" -B "$PELMORA_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELMORA_SANITIZE="$flags" -DPELMORA_BUILD_BENCH=OFF -DPELMORA_TEST_TIMEOUT_SCALE="$scale"

# exitcode=23 marks a process that a sanitizer ended, whatever the test expected of its exit code.
common=exitcode=23:print_stacktrace=1:symbolize=1
export ASAN_OPTIONS=$common:halt_on_error=1:detect_leaks=1:check_initialization_order=1
export UBSAN_OPTIONS=$common:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tools/lsan.supp:print_suppressions=0
export TSAN_OPTIONS=$common:halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp

# The build and the run under Xvfb, as the README's test command does them.
exec "$root/tools/test.sh" "$@"
