#!/usr/bin/env bash
# Finch with the built plugin, the real meshcore-cli and the fake radio:
# a channel the radio does not have is refused when joined (a notice, no
# conversation, nothing sent anywhere); a channel the radio has, joined
# through the form with an empty "Channel ID", takes what is typed to its
# own slot, as the fake radio's sent log shows, and its channel says once
# that two repeaters were heard passing it on; nothing reaches Public.
source "$(dirname "$0")/e2e-lib.sh"
source "$(dirname "$0")/realtool-lib.sh"
source "$(dirname "$0")/finch-lib.sh"
use_real_tool

e2e_diagnostics() { finch_diagnostics; fake_sent_log; }

log "temporary folder $E2E_TMP"
cat >"$E2E_TMP/radio.json" <<'EOF_CFG'
{"name": "base",
 "radio": {"freq": 869.618, "bw": 250, "sf": 7, "cr": 5},
 "send_echoes": [{"path": "a1", "snr": 6.25, "rssi": -80, "delay_ms": 200},
                 {"path": "a1b2", "snr": 7.5, "rssi": -70, "delay_ms": 400}],
 "channels": [{"idx": 0, "name": "Public"},
              {"idx": 1, "name": "#test"},
              {"idx": 2, "name": "Family", "secret": "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
              {"idx": 4, "name": "General"}]}
EOF_CFG
start_fake_radio "$E2E_TMP/radio.json"
finch_home "$FAKE_DEVICE"
finch_gntrc c-j=join-chat

start_finch() {
    finch_start "$REAL_TOOL_BIN"
    wait_for "every channel's conversation open" 60 every_channel_open
}
every_channel_open() {
    local channel
    for channel in Public Family General; do
        screen_has "$channel ($E2E_ACCOUNT -- Meshcore)" || return 1
    done
}
quit_finch() { finch_quit only_the_radio_left; }

start_finch

# A name the radio lacks: refused where the user sees it, nothing opened.
finch_join_chat "Secret"
wait_for "the refusal naming the radio's channels" 20 screen_has 'no channel "Secret"'
screen_has "Family (2)" || fail "the refusal does not list the radio's channels"
screen_has "Secret ($E2E_ACCOUNT -- Meshcore)" && fail "a conversation opened for a channel the radio lacks"
tmux_ send-keys -t finch M-c

# A name it has, with the form's "Channel ID" left empty: its own slot.
finch_join_chat "General"
wait_for "General's conversation in front" 20 in_front General
finch_type "words for General"
wait_for "the text on General's slot in the fake radio's sent log" 40 \
    fake_sent_has 's["kind"] == "channel" and s["channel_idx"] == 4 and s["text"] == "words for General"'
wait_for "the sent message in General's log" 20 chat_log_has General "words for General"
wait_for "the repeats heard, in General's log" 30 \
    chat_log_has General "heard repeated (by 2 repeaters, best SNR 7.5 dB)"

# Whatever happened above, nothing went out on Public or anywhere else.
fake_sent_has 's["kind"] != "channel" or s["channel_idx"] != 4' &&
    fail "something went out on another channel than General's slot"

# Quitting Finch is no leaving: after a restart every channel opens again.
quit_finch
start_finch
quit_finch
log "PASS"
