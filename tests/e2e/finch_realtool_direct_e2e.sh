#!/usr/bin/env bash
# Finch with the built plugin, the real meshcore-cli and the fake radio: a
# direct message typed to "Ed", who has a twin "edgar" whose key starts
# with "ed" (the tool alone reads "Ed" as hex and reaches edgar), reaches
# Ed's key; Ed's answer arrives in the same window, and the conversation's
# log is kept under Ed's key.
source "$(dirname "$0")/e2e-lib.sh"
source "$(dirname "$0")/realtool-lib.sh"
source "$(dirname "$0")/finch-lib.sh"
use_real_tool

EDGAR_KEY=ed9a000000010000000000000000000000000000000000000000000000000001
ED_KEY=0ed0000000020000000000000000000000000000000000000000000000000002
EDGAR_PREFIX=${EDGAR_KEY:0:12}
ED_PREFIX=${ED_KEY:0:12}

e2e_diagnostics() { finch_diagnostics; fake_sent_log; }

log "temporary folder $E2E_TMP"
# edgar is listed first: the tool's own name matching would find him.  The
# people advertised just now: a buddy not heard for long is offline, and
# Finch's buddy list hides offline buddies.
HEARD=$(date +%s)
cat >"$E2E_TMP/radio.cfg.json" <<EOF
{"name": "base",
 "channels": [{"idx": 0, "name": "Public"}],
 "contacts": [{"name": "edgar", "pubkey": "$EDGAR_KEY", "type": 1, "last_advert": $HEARD},
              {"name": "Ed", "pubkey": "$ED_KEY", "type": 1, "last_advert": $HEARD},
              {"name": "Relay", "pubkey": "4e1a40000008$(printf '0%.0s' {1..52})", "type": 2,
               "last_advert": $HEARD}]}
EOF
start_fake_radio "$E2E_TMP/radio.cfg.json"

finch_home "$FAKE_DEVICE"
# Ctrl+O opens the buddy list's "Send IM..." dialog.
finch_gntrc c-o=send-im
finch_start "$REAL_TOOL_BIN"
wait_for "sign-on in the debug log" 60 finch_logged "meshcore: === MESHCORE LOGIN COMPLETE ==="
# The buddies carry the names the contacts advertise; the repeater is a
# node, in a group of its own.
wait_for "Ed and edgar in the buddy list" 60 \
    finch_logged "meshcore: Added contact $ED_PREFIX to the buddy list"
wait_for "edgar in the buddy list" 15 screen_has "edgar"
wait_for "the repeater in its own group" 15 screen_has "Meshcore nodes"
screen_has "Relay" || fail "the repeater is not in the buddy list"

# A new IM typed by name, as a user who knows the name.
tmux_ send-keys -t finch M-1
tmux_ send-keys -t finch C-o
wait_for "the Send IM dialog" 15 screen_has "New Instant Message"
# Tab would complete "Ed" to the first buddy name it starts, a key prefix
# (edgar's): go back to OK instead.
tmux_ send-keys -t finch -l "Ed"
tmux_ send-keys -t finch BTab BTab Enter
wait_for "Ed's conversation in front" 15 in_front Ed
finch_type "hi Ed, only you"
wait_for "the message on the fake radio, to Ed's key" 60 \
    fake_sent_has "s['kind'] == 'direct' and s['prefix'] == '$ED_PREFIX' and s['text'] == 'hi Ed, only you'"
fake_sent_has "s['kind'] == 'direct' and s['prefix'] == '$EDGAR_PREFIX'" &&
    fail "the message to Ed reached edgar"
grep -F "meshcore: Executing:" "$FINCH_LOG" | grep -F " msg " | grep -vF " msg $ED_PREFIX " &&
    fail "msg was given something other than Ed's key prefix"

# Ed answers: into the same window, the one titled with his name.
fake queue_direct text="got it, Ed here" sender_prefix=$ED_PREFIX path_len=255 snr=6.0 >/dev/null
wait_for "Ed's answer on screen" 60 screen_has "got it, Ed here"
in_front Ed || fail "Ed's answer opened another window"
windows=$(screen | tail -1 | grep -oF "Ed ($E2E_ACCOUNT -- Meshcore)" | wc -l)
[ "$windows" -eq 1 ] || fail "Ed has $windows conversation windows"
screen | grep -Fq "hi Ed, only you" || fail "the window with Ed's answer is not the one typed into"
# One history per person, under the key.
log_dir=$E2E_HOME/logs/meshcore/$E2E_ACCOUNT/$ED_PREFIX
wait_for "Ed's log under his key" 15 grep -Fq "got it, Ed here" "$log_dir"/*.txt
grep -Fq "hi Ed, only you" "$log_dir"/*.txt || fail "the typed message is logged elsewhere"

finch_quit only_the_radio_left
log "PASS"
