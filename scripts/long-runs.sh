#!/usr/bin/env bash
# The long runs at full length, under AddressSanitizer and LeakSanitizer:
# 1,000 login/close cycles, close at every step of login, 10,000 polls and
# 1,000 discovery passes with the heap measured across them.  The test suite
# runs the same cases shortened; this takes tens of minutes.  Every case of
# the reliability tests runs, each in its own process.
#   scripts/long-runs.sh [GTEST_FILTER]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${MESHCORE_LONG_RUNS_BUILD:-build-rel-asan}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMESHCORE_SANITIZE=ON >/dev/null
ninja -C "$build" reliability_tests meshcore_cli_standin meshcore_sim

export MESHCORE_LONG_RUNS=1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:fast_unwind_on_malloc=0"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/ubsan.supp"
# Each case in its own process, as under CTest, but without CTest's
# five-minute limit per case.
binary="$build/tests/reliability/reliability_tests"
logs="$build/long-runs"
mkdir -p "$logs"
"$binary" --gtest_list_tests --gtest_filter="${1:-*}" | awk '
  /^[^ ]/ { suite = $1; next }
  { print suite $1 }' >"$logs/cases"
echo "$(wc -l <"$logs/cases") cases; logs in $logs/"
failed=0
while read -r name; do
  (
    log="$logs/$(echo "$name" | tr '/' '_').log"
    xml="${log%.log}.xml"
    if "$binary" --gtest_filter="$name" --gtest_output="xml:$xml" >"$log" 2>&1; then
      heap=$(sed -n 's/.*name="heap_growth_bytes" value="\([-0-9]*\)".*/\1/p' "$xml")
      echo "passed  $name${heap:+  (heap growth over the measured window: $heap bytes)}"
    else
      echo "FAILED  $name (see $log)"
      exit 1
    fi
  ) &
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || failed=1; done
done <"$logs/cases"
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || failed=1; done
exit $failed
