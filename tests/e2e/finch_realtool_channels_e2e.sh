#!/usr/bin/env bash
# Finch with the built plugin, the real meshcore-cli and the fake radio:
# a channel the radio does not have is refused when joined (a notice, no
# conversation, nothing sent anywhere); a channel the radio has, joined
# through the form with an empty "Channel ID", takes what is typed to its
# own slot, as the fake radio's sent log shows; nothing reaches Public.
source "$(dirname "$0")/e2e-lib.sh"
source "$(dirname "$0")/realtool-lib.sh"
need finch tmux
use_real_tool

COLS=160 ROWS=48
TMUX_SOCKET=$E2E_TMP/tmux.sock
FINCH_LOG=$E2E_TMP/finch-debug.log
E2E_KEEP_FILES+=("$FINCH_LOG" "$E2E_TMP/screen.txt")

tmux_() { tmux -S "$TMUX_SOCKET" "$@"; }
screen() { tmux_ capture-pane -p -t finch; }
screen_has() { screen | grep -Fq -- "$1"; }
in_front() { screen | head -1 | grep -Fq -- "┤$1 ($E2E_ACCOUNT -- Meshcore)├"; }

e2e_diagnostics() {
    screen >"$E2E_TMP/screen.txt" 2>/dev/null
    log "screen:"; cat "$E2E_TMP/screen.txt" >&2
    log "fake radio's sent log:"; fake sent >&2 || true
    log "last meshcore lines of the debug log:"; grep ' meshcore: ' "$FINCH_LOG" | tail -30 >&2
}
e2e_stop() { tmux_ kill-server 2>/dev/null; }

join_chat() { # name: Buddies' "Join a Chat" with the name and an empty id
    tmux_ send-keys -t finch M-1
    tmux_ send-keys -t finch C-j
    wait_for "the Join a Chat dialog" 15 screen_has "Join a Chat"
    tmux_ send-keys -t finch -l "$1"
    tmux_ send-keys -t finch Tab Enter
}

log "temporary folder $E2E_TMP"
cat >"$E2E_TMP/radio.json" <<'EOF_CFG'
{"name": "base",
 "channels": [{"idx": 0, "name": "Public"},
              {"idx": 1, "name": "#test"},
              {"idx": 2, "name": "Family", "secret": "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
              {"idx": 4, "name": "General"}]}
EOF_CFG
start_fake_radio "$E2E_TMP/radio.json"
"$E2E_SCRIPTS/demo-home.sh" "$E2E_HOME" "$E2E_PLUGIN" "$FAKE_DEVICE" \
    --account "$E2E_ACCOUNT" --finch-size "${COLS}x$ROWS"
cat >"$E2E_HOME/.gntrc" <<'EOF_RC'
[general]
remember_position = 0
[Workspace-1]
name = chat
window-names = buddylist;conversation-window
[Workspace-2]
name = debug
window-names = debug-window
[buddylist::menu]
c-j = join-chat
EOF_RC

start_finch() {
    tmux_ -f /dev/null new-session -d -s finch -x $COLS -y $ROWS \
        "exec env HOME='$E2E_HOME' TERM=screen-256color PATH='$REAL_TOOL_BIN':\"\$PATH\" \
         MCCLI_HOME='$MCCLI_HOME' DBUS_SESSION_BUS_ADDRESS=unix:path='$E2E_TMP/no-bus' \
         finch -d -c '$E2E_HOME' 2>>'$FINCH_LOG'"
    FINCH_PID=$(tmux_ display-message -p -t finch '#{pane_pid}')
    E2E_CLIENT_PID=$FINCH_PID
    wait_for "the debug window" 30 screen_has "Debug Window"
    tmux_ send-keys -t finch 'M-<'
    wait_for "the buddy list" 15 screen_has "Buddy List"
    wait_for "every channel's conversation open" 60 every_channel_open
}
every_channel_open() {
    local channel
    for channel in Public Family General; do
        screen_has "$channel ($E2E_ACCOUNT -- Meshcore)" || return 1
    done
}
quit_finch() {
    E2E_CLIENT_PID=""
    tmux_ send-keys -t finch M-q
    wait_for "Finch to quit" 20 process_gone "$FINCH_PID"
    wait_for "no process left behind" 20 no_process_left_but_the_radio
}
# The fake radio runs from this test's folder too.
no_process_left_but_the_radio() {
    local pid
    for pid in $(processes_of_this_test); do
        [[ " ${E2E_PIDS[*]} " == *" $pid "* ]] || return 1
    done
}

start_finch

# A name the radio lacks: refused where the user sees it, nothing opened.
join_chat "Secret"
wait_for "the refusal naming the radio's channels" 20 screen_has 'no channel "Secret"'
screen_has "Family (2)" || fail "the refusal does not list the radio's channels"
screen_has "Secret ($E2E_ACCOUNT -- Meshcore)" && fail "a conversation opened for a channel the radio lacks"
tmux_ send-keys -t finch M-c

# A name it has, with the form's "Channel ID" left empty: its own slot.
join_chat "General"
wait_for "General's conversation in front" 20 in_front General
tmux_ send-keys -t finch -l "words for General"
tmux_ send-keys -t finch Enter
wait_for "the text on General's slot in the fake radio's sent log" 40 \
    fake_sent_has 's["kind"] == "channel" and s["channel_idx"] == 4 and s["text"] == "words for General"'
wait_for "the sent message in General's log" 20 chat_log_has General "words for General"

# Whatever happened above, nothing went out on Public or anywhere else.
fake_sent_has 's["kind"] != "channel" or s["channel_idx"] != 4' &&
    fail "something went out on another channel than General's slot"

# Quitting Finch is no leaving: after a restart every channel opens again.
quit_finch
start_finch
quit_finch
log "PASS"
