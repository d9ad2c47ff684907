#!/usr/bin/env bash
# Finch with the real meshcore-cli and the fake radio: an account whose
# radio is absent says so and does not go online; once the radio is there,
# Finch's own reconnect brings the account online with the radio's channels
# and its contacts' names; a radio lost mid-session ends the connection with
# the same error, and the next reconnect finds it again.
source "$(dirname "$0")/e2e-lib.sh"
source "$(dirname "$0")/realtool-lib.sh"
need finch tmux
use_real_tool
# Finch's reconnect waits 8 to 60 s before its first try and doubles that
# for each failure after, twice here; and a radio lost under the tool's
# session shows only when its commands go unanswered.
E2E_DEADLINE=$((SECONDS + 540))

COLS=160 ROWS=48
BLIST_COLS=31
TMUX_SOCKET=$E2E_TMP/tmux.sock
FINCH_LOG=$E2E_TMP/finch-debug.log
E2E_KEEP_FILES+=("$FINCH_LOG" "$E2E_TMP/screen.txt")
ALICE_KEY=a11ce0000000000000000000000000000000000000000000000000000000a11c

tmux_() { tmux -S "$TMUX_SOCKET" "$@"; }
screen() { tmux_ capture-pane -p -t finch; }
screen_has() { screen | grep -Fq -- "$1"; }
blist_has() {
    local line
    while IFS= read -r line; do
        [[ ${line:0:$BLIST_COLS} == *"$1"* ]] && return 0
    done < <(screen)
    return 1
}
e2e_diagnostics() {
    screen >"$E2E_TMP/screen.txt" 2>/dev/null
    log "screen:"; cat "$E2E_TMP/screen.txt" >&2
    log "last meshcore lines of the debug log:"; grep ' meshcore: ' "$FINCH_LOG" | tail -30 >&2
}
e2e_stop() { tmux_ kill-server 2>/dev/null; }

log_count() { grep -Fc -- "$1" "$FINCH_LOG" 2>/dev/null || true; }
logins() { log_count "meshcore: === MESHCORE LOGIN COMPLETE ==="; }
radio_absent_errors() { log_count "Connection ended: Could not open $FAKE_DEVICE: no such device"; }
# A radio lost while the tool's session held its port: the session's
# commands go unanswered (the port it opened is gone), runs of their own
# find no port.
radio_lost_errors() {
    echo $(( $(radio_absent_errors) + $(log_count "Connection ended: The radio on $FAKE_DEVICE did not answer") ))
}
more_than() { [ "$("$1")" -gt "$2" ]; }

cat >"$E2E_TMP/radio.json" <<CFG
{"name": "FieldBase",
 "channels": [{"idx": 0, "name": "Public"}, {"idx": 1, "name": "#hike"}],
 "contacts": [{"name": "alice", "pubkey": "$ALICE_KEY", "last_advert": $(date +%s)}]}
CFG

"$E2E_SCRIPTS/demo-home.sh" "$E2E_HOME" "$E2E_PLUGIN" "$FAKE_DEVICE" \
    --account "$E2E_ACCOUNT" --finch-size "${COLS}x$ROWS"
cat >"$E2E_HOME/.gntrc" <<'EOF2'
[general]
remember_position = 0
[Workspace-1]
name = chat
window-names = buddylist;conversation-window
[Workspace-2]
name = debug
window-names = debug-window
EOF2

# The radio is not there yet: the account must say so, not go online.
tmux_ -f /dev/null new-session -d -s finch -x $COLS -y $ROWS \
    "exec env HOME='$E2E_HOME' TERM=screen-256color PATH='$REAL_TOOL_BIN':\"\$PATH\" \
     MCCLI_HOME='$MCCLI_HOME' DBUS_SESSION_BUS_ADDRESS=unix:path='$E2E_TMP/no-bus' \
     finch -d -c '$E2E_HOME' 2>'$FINCH_LOG'"
FINCH_PID=$(tmux_ display-message -p -t finch '#{pane_pid}')
E2E_CLIENT_PID=$FINCH_PID
wait_for "the debug window" 30 screen_has "Debug Window"
tmux_ send-keys -t finch 'M-<'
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
errors_before=$(radio_lost_errors)
kill "${E2E_PIDS[-1]}"
wait_for "the fake radio to go" 10 test ! -e "$FAKE_DEVICE"
wait_for "the error for the lost radio" 150 more_than radio_lost_errors "$errors_before"
logins_before=$(logins)
start_fake_radio "$E2E_TMP/radio.json"
wait_for "the reconnect after the loss" 200 more_than logins "$logins_before"
log "ok: the lost radio ended the connection and the reconnect found it"

E2E_CLIENT_PID=""
tmux_ send-keys -t finch M-q
wait_for "Finch to quit" 20 process_gone "$FINCH_PID"
# The fake radio is the test's own; whatever else is left was the client's.
kill "${E2E_PIDS[-1]}"
wait_for "the fake radio to end" 10 process_gone "${E2E_PIDS[-1]}"
wait_for "no process left behind" 10 no_process_left
log "PASS"
