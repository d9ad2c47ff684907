#!/usr/bin/env bash
# Finch with the real meshcore-cli and the fake radio: an account whose
# radio is absent says so and does not go online; once the radio is there,
# Finch's own reconnect brings the account online with the radio's channels
# and its contacts' names; a radio lost mid-session (its program gone, or
# unplugged) ends the connection with the same error, the true cause, and
# the next reconnect finds it again and hears it.
source "$(dirname "$0")/e2e-lib.sh"
source "$(dirname "$0")/realtool-lib.sh"
source "$(dirname "$0")/finch-lib.sh"
use_real_tool
# Finch's reconnect waits 8 to 60 s before its first try and doubles that
# for each failure after, a few times here.
E2E_DEADLINE=$((SECONDS + 600))

log_count() { grep -Fc -- "$1" "$FINCH_LOG" 2>/dev/null || true; }
logins() { log_count "meshcore: === MESHCORE LOGIN COMPLETE ==="; }
radio_absent_errors() { log_count "Connection ended: Could not open $FAKE_DEVICE: no such device"; }
# A radio lost while the tool's session held its port is told by that port's
# own error too, never as a radio that did not answer.
wrong_cause_errors() { log_count "Connection ended: The radio on $FAKE_DEVICE did not answer"; }
more_than() { [ "$("$1")" -gt "$2" ]; }

cat >"$E2E_TMP/radio.json" <<CFG
{"name": "FieldBase",
 "channels": [{"idx": 0, "name": "Public"}, {"idx": 1, "name": "#hike"}],
 "contacts": [{"name": "alice", "pubkey": "$ALICE_KEY", "last_advert": $(date +%s)}]}
CFG

finch_home "$FAKE_DEVICE"
finch_gntrc

# The radio is not there yet: the account must say so, not go online.
finch_start "$REAL_TOOL_BIN"
wait_for "the error for the absent radio" 30 more_than radio_absent_errors 0
[ "$(logins)" -eq 0 ] || fail "the account went online without a radio"
log "ok: no radio, no login, and the error says why"

# The radio arrives; Finch reconnects by itself (its back-off is 8 to 60 s).
start_fake_radio "$E2E_TMP/radio.json"
wait_for "the reconnect that finds the radio" 150 more_than logins 0
wait_for "channel #hike in the buddy list" 20 blist_has "#hike"
fake queue_direct text="found you" from=alice path_len=255 >/dev/null
# A person's conversation is kept under her key; the buddy list shows her
# advertised name.
wait_for "alice in the buddy list under her name" 20 blist_has alice
wait_for "alice's message in her conversation" 30 im_log_has "${ALICE_KEY:0:12}" "found you"
log "ok: online with the radio's channels and contact names"

# The radio goes away mid-session: a few failed polls end the connection
# with the same error, and the next reconnect finds the radio again.
errors_before=$(radio_absent_errors)
kill "${E2E_PIDS[-1]}"
wait_for "the fake radio to go" 10 test ! -e "$FAKE_DEVICE"
wait_for "the error for the lost radio" 60 more_than radio_absent_errors "$errors_before"
logins_before=$(logins)
start_fake_radio "$E2E_TMP/radio.json"
wait_for "the reconnect after the loss" 200 more_than logins "$logins_before"
log "ok: the lost radio ended the connection and the reconnect found it"

# Unplugged and plugged in again: the same, and after the reconnect the
# radio's messages come through a session on the new port.
errors_before=$(radio_absent_errors)
fake unplug >/dev/null
wait_for "the error for the unplugged radio" 60 more_than radio_absent_errors "$errors_before"
logins_before=$(logins)
fake replug >/dev/null
wait_for "the reconnect after the replug" 200 more_than logins "$logins_before"
[ "$(wrong_cause_errors)" -eq 0 ] || fail "a lost radio was reported as one that did not answer"
wait_for "channel #hike in the buddy list" 20 blist_has "#hike"
fake queue_channel text="bob: after the replug" channel_idx=0 >/dev/null
wait_for "a message after the replug in Public" 30 chat_log_has Public "after the replug"
log "ok: the unplugged radio ended the connection with its cause and the reconnect found it"

# The fake radio is the test's own; whatever else is left was the client's.
finch_quit only_the_radio_left
log "PASS"
