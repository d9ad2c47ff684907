#!/usr/bin/env bash
# Creates the demo's simulated radio: Public and three named channels, a few
# contacts, an echo bot on "#bot", an echo contact for direct messages, and
# the latency of a real tool run.
#
#   demo-radio.sh SIM_BIN_DIR STATE_FILE
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: demo-radio.sh SIM_BIN_DIR STATE_FILE" >&2; exit 2; }
sim="$1/meshcore-sim"
radio=$2

# Public keys of the demo's peers; the first 12 hex digits are the prefix
# that a direct message from them carries.
DEMO_KEY_ALICE=a11ce0000000000000000000000000000000000000000000000000000000a11c
DEMO_KEY_BOB=b0b0b0000000000000000000000000000000000000000000000000000000b0b0
DEMO_KEY_CAROL=ca201000000000000000000000000000000000000000000000000000000ca201
DEMO_KEY_ECHO=ec40ec40ec40000000000000000000000000000000000000000000000000ec40

"$sim" "$radio" create --name DemoRadio
"$sim" "$radio" channel 1 "#bot"
"$sim" "$radio" channel 2 General
"$sim" "$radio" channel 3 Hiking
"$sim" "$radio" contact Alice "$DEMO_KEY_ALICE"
"$sim" "$radio" contact Bob "$DEMO_KEY_BOB"
"$sim" "$radio" contact Carol "$DEMO_KEY_CAROL"
# Whatever goes out on "#bot" comes back as "bot: echo: TEXT"; a direct
# message to the contact "echo" is answered the same way.
"$sim" "$radio" bot 1 bot
"$sim" "$radio" dm-bot echo "$DEMO_KEY_ECHO"
# Heard just now, so that echo is in the buddy list (available) from the
# start, not only once it has answered.
"$sim" "$radio" contact echo "$DEMO_KEY_ECHO"
# About what one run of the real tool costs on a fast PC.
"$sim" "$radio" latency 300
