#!/usr/bin/env bash
# Builds the plugin optimised (RelWithDebInfo) and prints its performance
# figures against the stand-in meshcore-cli: runner overhead, main-loop
# stalls under a slow tool, a burst of waiting messages, CPU per idle poll.
# It judges nothing; compare the figures with the goals it prints.
#   scripts/bench.sh            the full run (about a minute)
#   scripts/bench.sh --quick    a short smoke run
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MESHCORE_BENCH_BUILD:-build-rel}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" meshcore_bench meshcore_cli_standin meshcore_sim >/dev/null
exec "$build/bench/meshcore_bench" "$@"
