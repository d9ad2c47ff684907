#!/usr/bin/env bash
# The demo's life on the mesh: now and then a peer posts on a channel, with
# the hop count and signal quality varying as they do over radio, and early
# on Alice sends a direct message.  Runs until the process WATCH_PID is gone
# (the demo), so it never outlives the demo even if its trap did not run.
#
#   demo-peers.sh SIM_BIN_DIR STATE_FILE WATCH_PID
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: demo-peers.sh SIM_BIN_DIR STATE_FILE WATCH_PID" >&2; exit 2; }
sim="$1/meshcore-sim"
radio=$2
watch=$3

alice_prefix=a11ce0000000 # first 12 hex digits of Alice's key (demo-radio.sh)

names=(Alice Bob Carol Dave)
# channel index, then what is said there
lines=(
    "0|good morning mesh!"
    "0|anyone hearing me from the valley?"
    "0|new repeater up on the water tower"
    "2|is the club meeting still on thursday?"
    "2|signal is great today"
    "2|who has a spare antenna?"
    "3|trail to the summit is clear, a bit muddy"
    "3|at the hut now, 2 hours to go"
    "3|weather turning, heading back down"
)

alive() { kill -0 "$watch" 2>/dev/null; }

pause() { # seconds; returns non-zero once the demo has gone
    local end=$((SECONDS + $1))
    while [ $SECONDS -lt $end ]; do
        alive || return 1
        sleep 0.5
    done
}

post() {
    local line=${lines[RANDOM % ${#lines[@]}]}
    local channel=${line%%|*} text=${line#*|}
    local name=${names[RANDOM % ${#names[@]}]}
    local hops=$((RANDOM % 5))
    local snr=(--snr "$((RANDOM % 28 - 15)).$((RANDOM % 10))")
    # Messages the radio stored before a client connected carry no SNR.
    [ $((RANDOM % 6)) -eq 0 ] && snr=(--no-snr)
    "$sim" "$radio" queue-chan "$channel" "$name: $text" --path-len "$hops" "${snr[@]}" >/dev/null
}

pause 4 || exit 0
"$sim" "$radio" queue-chan 0 "Alice: hello, is there anybody new on the mesh?" --path-len 2 --snr 6.5 >/dev/null
pause 3 || exit 0
"$sim" "$radio" queue-priv "$alice_prefix" "Hi! Welcome to the mesh. Say something on #bot and it answers." \
    --path-len 255 --snr 9.0 >/dev/null
while pause $((5 + RANDOM % 8)); do
    post
done
