#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UBSan) and runs
# each one on its seed corpus, with a fixed seed, then prints a summary:
# executions, crashes, leaks.  Crashing inputs are kept under
# build-fuzz/artifacts/TARGET/; put them in fuzz/corpus/TARGET/ and in the
# reader regression tests.
#   scripts/fuzz.sh                 60 s per target (the CI run)
#   scripts/fuzz.sh --time S        S seconds per target
#   scripts/fuzz.sh --runs N        N inputs per target (e.g. 1000000)
#   scripts/fuzz.sh ... TARGET...   only these targets
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${MESHCORE_FUZZ_BUILD:-build-fuzz}

limit=(-max_total_time=60)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) limit=(-max_total_time="$2"); shift 2 ;;
    --runs) limit=(-runs="$2"); shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(channel_list received_message contact_list heard_packet)

echo "== build fuzz targets (clang)"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMESHCORE_FUZZ=ON -DMESHCORE_SANITIZE=ON -DMESHCORE_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" fuzz_targets

# Leaks are checked after every input that allocated more than it freed;
# the check at exit would only find libpurple's own start-up allocations,
# which it never frees.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export LSAN_OPTIONS="leak_check_at_exit=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/ubsan.supp"

summary="$build/fuzz-summary.txt"
: >"$summary"
stamp="$build/fuzz-started"
touch "$stamp"
failed=0
for target in "${targets[@]}"; do
  binary="$build/fuzz/${target}_fuzzer"
  seeds="fuzz/corpus/$target"
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  dict="$build/$target.dict"
  log="$build/$target.log"
  mkdir -p "$work" "$artifacts"
  cat fuzz/dict/json.dict "fuzz/dict/$target.dict" >"$dict"
  echo "== fuzz $target (${limit[*]})"
  status=0
  "$binary" -seed=1 "${limit[@]}" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -dict="$dict" -artifact_prefix="$artifacts/" \
    "$work" "$seeds" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # Only what this run found: older findings stay for inspection.
  crashes=$(find "$artifacts" -type f -newer "$stamp" \
    \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  leaks=$(find "$artifacts" -type f -newer "$stamp" -name 'leak-*' | wc -l)
  line=$(printf '%-18s executions %-10s crashes %s  leaks %s  exit %s' \
    "$target" "${runs:-?}" "$crashes" "$leaks" "$status")
  echo "$line" | tee -a "$summary"
  if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ] || [ "$leaks" -ne 0 ]; then
    failed=1
    tail -40 "$log"
  fi
done
echo "summary in $summary"
exit $failed
