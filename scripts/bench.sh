#!/usr/bin/env bash
# Builds the plugin optimised (RelWithDebInfo) and prints its performance
# figures against the stand-in meshcore-cli: runner overhead, main-loop
# stalls under a slow tool, a burst of waiting messages, bursts shown in
# slices, sign-on with 40 channels, CPU per idle poll; then, with the real
# tool and its fake radio from ../shared, the session against one run per
# command and against the real tool's own session, and a read of 350
# contacts.  It judges nothing; compare the figures with the goals it prints.
#   scripts/bench.sh               the full run (about 20 minutes)
#   scripts/bench.sh --quick       a short smoke run
#   scripts/bench.sh --slices      the bursts and the 40 channels alone
#   scripts/bench.sh --transports  the session against runs and the tool alone
#   scripts/bench.sh --limit       the plugin against the tool's own session alone
#   scripts/bench.sh --long 30     one message a second for 30 minutes (not in the full run)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MESHCORE_BENCH_BUILD:-build-rel}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" meshcore_bench meshcore_cli_standin meshcore_sim >/dev/null
exec "$build/bench/meshcore_bench" "$@"
