#!/usr/bin/env bash
# Times the README's test command as CI may run it: a fresh clone of the committed tree, two cores,
# an empty compiler cache of its own. Prints the build's wall time, the tests' wall time, the total,
# the 15 slowest tests and the 10 most expensive translation units of the build.
#
#   tools/ci-time.sh [<commit>]     (default: HEAD; uncommitted changes are not measured)
#
# Everything (clone, build, compiler cache, the tests' temporary folders) lives in one temporary
# folder that is removed at the end, whatever the outcome. Exits with the test command's status;
# on a failure the end of its output is printed too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$root" rev-parse --verify "${1:-HEAD}^{commit}")
cores=${PELMORA_CI_CORES:-0,1}

work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-ci-time-XXXXXX")
trap 'rm -rf "$work"' EXIT

# A local clone copies every object, so any commit of the repository can be checked out.
git clone --quiet --no-hardlinks --no-checkout "$root" "$work/src"
git -C "$work/src" -c advice.detachedHead=false checkout --quiet "$commit"
mkdir "$work/ccache" "$work/tmp"

echo "ci-time: $(git -C "$work/src" log -1 --format='%h %s' "$commit")"
echo "ci-time: cores $cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"

log=$work/output.log
marks=$work/marks
start=$EPOCHREALTIME
# The build ends where CTest starts ("Test project <folder>"); the filter notes that moment.
set +e
(
  cd "$work/src"
  unset PELMORA_BUILD_DIR
  export PELMORA_JOBS=2 CCACHE_DIR="$work/ccache" TMPDIR="$work/tmp"
  exec taskset -c "$cores" ./tools/test.sh
) 2>&1 | while IFS= read -r line; do
  if [[ $line == "Test project "* && ! -s $marks ]]; then echo "$EPOCHREALTIME" >"$marks"; fi
  printf '%s\n' "$line"
done >"$log"
status=${PIPESTATUS[0]}
set -e
end=$EPOCHREALTIME
testsStart=$end
[ -s "$marks" ] && testsStart=$(cat "$marks")

minutes() { awk -v s="$1" 'BEGIN { printf "%d min %02d s", s / 60, s % 60 }'; }
build=$(awk -v a="$start" -v b="$testsStart" 'BEGIN { print b - a }')
tests=$(awk -v a="$testsStart" -v b="$end" 'BEGIN { print b - a }')
total=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')

if [ "$status" -ne 0 ]; then
  echo "ci-time: the test command failed with status $status; the end of its output:"
  tail -n 60 "$log"
fi
echo
echo "ci-time: load after: $(cut -d' ' -f1-3 /proc/loadavg)"
grep -E '^(100% tests passed|[0-9]+% tests passed)|^Total Test time' "$log" || true
echo "build (set-up, configure, compile, link): $(minutes "$build")"
echo "tests (CTest):                            $(minutes "$tests")"
echo "total:                                    $(minutes "$total")"
echo
echo "15 slowest tests (seconds):"
# CTest's lines: "  12/1036 Test  #345: Suite.Name ......   Passed   12.34 sec"
sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec$/\2 \1/p' "$log" |
  sort -rn | head -n 15 | awk '{ printf "%8.2f  %s\n", $1, $2 }'
echo
ninjaLog=$work/src/build/.ninja_log
if [ -f "$ninjaLog" ]; then
  echo "10 most expensive translation units (seconds of wall time each, 2 jobs at once):"
  # .ninja_log: start and end in milliseconds, then the output.
  awk -F'\t' '$4 ~ /\.o$/ { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$ninjaLog" |
    sort -rn | head -n 10 | sed -E 's#CMakeFiles/[^/]+\.dir/##'
fi
exit "$status"
