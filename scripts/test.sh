#!/usr/bin/env bash
# Runs every test from a fresh clone: installs what is missing, builds, runs
# the suite, then builds and runs it again under AddressSanitizer and
# UndefinedBehaviorSanitizer.  Extra arguments go to ctest (e.g. -R Runner).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/install-deps.sh

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
# The real meshcore-cli beside the project (../shared), unpacked once before
# the tests that run it against the fake radio; without it they skip.
if [ -x ../shared/realtool/setup.sh ]; then
  echo "== the real meshcore-cli"
  ../shared/realtool/setup.sh build/realtool
fi
echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs" "$@"

# The Debian package builds in a scratch copy and passes lintian.
if [ "${MESHCORE_SKIP_DEB:-}" != 1 ]; then
  scripts/build-deb.sh build/deb
fi

if [ "${MESHCORE_SKIP_SANITIZERS:-}" = 1 ]; then
  exit 0
fi
echo "== build with sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMESHCORE_SANITIZE=ON >/dev/null
ninja -C build-asan
if [ -x ../shared/realtool/setup.sh ]; then
  ../shared/realtool/setup.sh build-asan/realtool >/dev/null
fi
echo "== tests with sanitizers"
# Leaks of libpurple's and GLib's own are suppressed; ours are not.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:fast_unwind_on_malloc=0"
# Full unwinding: GLib has no frame pointers, and a leak is told from
# libpurple's own only by the whole stack.
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/ubsan.supp"
# Real clients cannot load a sanitized plugin; the end-to-end tests ran above.
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE e2e "$@"

if [ "${MESHCORE_SKIP_FUZZ:-}" != 1 ]; then
  # Every reader of the tool's output, 60 s each with a fixed seed (clang).
  echo "== short fuzzing run"
  scripts/fuzz.sh
fi
