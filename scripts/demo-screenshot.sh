#!/usr/bin/env bash
# Takes the README's screenshot: Pidgin on a virtual display, on the demo's
# simulated radio with a few messages waiting, written to
# data/screenshots/pidgin.png.  The protocol icon shows without installing
# it (scripts/with-protocol-icons.sh).
#
#   scripts/demo-screenshot.sh [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-data/screenshots/pidgin.png}
build=${MESHCORE_DEMO_BUILD_DIR:-build}
width=1100 height=640

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" meshcore meshcore_cli_standin meshcore_sim >/dev/null
sim_bin=$(cd "$build" && pwd)/sim/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/meshcore-screenshot-XXXXXX")
xvfb="" pidgin=""
finish() {
    local pid
    for pid in $pidgin $xvfb; do kill "$pid" 2>/dev/null || true; done
    for pid in $pidgin $xvfb; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

radio=$work/radio.json
sim() { "$sim_bin/meshcore-sim" "$radio" "$@" >/dev/null; }
scripts/demo-radio.sh "$sim_bin" "$radio" >/dev/null
sim latency 0
sim queue-chan 0 "Alice: good morning mesh!" --path-len 2 --snr 6.5
sim queue-chan 0 "Bob: morning! new repeater up on the water tower" --path-len 1 --snr -3.0
sim queue-chan 0 "Carol: hearing you both from the valley" --path-len 4 --snr -11.5
sim queue-chan 0 "Dave: nice, that one reaches the hut too" --path-len 3 --no-snr
sim queue-chan 0 "Alice: see you on #bot" --path-len 2 --snr 7.0
scripts/demo-home.sh "$work/home" "$build/plugin/libmeshcore.so" "$radio" \
    --account demo --pidgin-size "${width}x$height"

Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
end=$((SECONDS + 15))
until [ -s "$work/display" ]; do
    [ $SECONDS -lt $end ] || { echo "demo-screenshot: Xvfb did not start" >&2; exit 1; }
    sleep 0.1
done
display=:$(head -1 "$work/display")

env HOME="$work/home" DISPLAY="$display" NO_AT_BRIDGE=1 \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" PATH="$sim_bin:$PATH" \
    scripts/with-protocol-icons.sh "$work" pidgin -c "$work/home" >"$work/pidgin.log" 2>&1 &
pidgin=$!

# Wait until the last message is shown and the screen stops changing.
log_dir=$work/home/logs/meshcore/demo/Public.chat
end=$((SECONDS + 60))
until grep -Fqs "Alice: see you on #bot" "$log_dir"/*.txt; do
    [ $SECONDS -lt $end ] || { echo "demo-screenshot: the messages did not arrive" >&2; exit 1; }
    sleep 0.2
done
previous=""
until import -display "$display" -window root "$work/now.png" &&
    [ -n "$previous" ] && cmp -s "$work/now.png" "$previous"; do
    [ $SECONDS -lt $end ] || { echo "demo-screenshot: the screen did not settle" >&2; exit 1; }
    cp "$work/now.png" "$work/before.png"
    previous=$work/before.png
    sleep 0.5
done

mkdir -p "$(dirname "$out")"
# The windows fill the top two thirds; leave the empty screen below out.
convert "$work/now.png" -crop "${width}x$((height * 2 / 3 + 10))+0+0" +repage "$out"
echo "$out"
grep -h '^note:' "$work/pidgin.log" >&2 || true
