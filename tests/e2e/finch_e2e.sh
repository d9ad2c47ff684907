#!/usr/bin/env bash
# Finch, in a tmux session of fixed size, with the built plugin and a
# simulated radio (reached through a live session, or with --transport
# per-run one run per command): the account signs on, the channels appear in the buddy
# list and open, a message queued on the radio shows up in its channel with
# sender and hop/SNR suffix, text typed into a channel reaches the radio
# exactly as typed, Finch keeps taking keys while a tool run is slow, and a
# direct message opens an IM whose reply reaches the sender.
source "$(dirname "$0")/e2e-lib.sh"
need finch tmux flock

COLS=160 ROWS=48
BLIST_COLS=31 # the buddy list's width with its borders (demo-home.sh)
TMUX_SOCKET=$E2E_TMP/tmux.sock
FINCH_LOG=$E2E_TMP/finch-debug.log
E2E_KEEP_FILES=("$FINCH_LOG" "$E2E_TMP/screen.txt")

tmux_() { tmux -S "$TMUX_SOCKET" "$@"; }
screen() { tmux_ capture-pane -p -t finch; }

e2e_diagnostics() {
    screen >"$E2E_TMP/screen.txt" 2>/dev/null
    log "screen:"; cat "$E2E_TMP/screen.txt" >&2
    log "radio's sent log:"; sim sent >&2
    log "last meshcore lines of the debug log:"; grep ' meshcore: ' "$FINCH_LOG" | tail -20 >&2
}
e2e_stop() { tmux_ kill-server 2>/dev/null; }

screen_has() { screen | grep -Fq -- "$1"; }

# The buddy list is the window at the left edge: look only there.
blist_has() {
    local line
    while IFS= read -r line; do
        [[ ${line:0:$BLIST_COLS} == *"$1"* ]] && return 0
    done < <(screen)
    return 1
}

# Overlapping conversation windows share one place; the title on the top
# row belongs to the one in front.
in_front() { screen | head -1 | grep -Fq -- "┤$1 ($E2E_ACCOUNT -- Meshcore)├"; }

# A slow tool run is going on: the radio's port is held and no new run has
# started for a second (the normal runs here take milliseconds).
radio_busy() { ! flock -n "$E2E_RADIO.busy" true; }
SLOW_RUNS=""
slow_run_in_flight() {
    SLOW_RUNS=$(sim runs)
    radio_busy || return 1
    sleep 1
    same_slow_run
}
same_slow_run() { radio_busy && [ "$(sim runs)" = "$SLOW_RUNS" ]; }

log "temporary folder $E2E_TMP"
make_radio >/dev/null
transport_args=()
[ "$E2E_TRANSPORT" = per-run ] && transport_args=(--per-run)
"$E2E_SCRIPTS/demo-home.sh" "$E2E_HOME" "$E2E_PLUGIN" "$E2E_RADIO" \
    --account "$E2E_ACCOUNT" --finch-size "${COLS}x$ROWS" "${transport_args[@]}"
# The debug window (opened by -d) lives on a workspace of its own, out of
# the way of the buddy list and the conversations.  Ctrl+J opens the
# buddy list's "Join a Chat".
cat >"$E2E_HOME/.gntrc" <<'EOF'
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
EOF

# No session bus: libpurple carries on without one.  HOME keeps gnt's files
# in the test's folder.
tmux_ -f /dev/null new-session -d -s finch -x $COLS -y $ROWS \
    "exec env HOME='$E2E_HOME' TERM=screen-256color PATH='$E2E_SIM_BIN':\"\$PATH\" \
     DBUS_SESSION_BUS_ADDRESS=unix:path='$E2E_TMP/no-bus' finch -d -c '$E2E_HOME' 2>'$FINCH_LOG'"
FINCH_PID=$(tmux_ display-message -p -t finch '#{pane_pid}')
log "finch runs as $FINCH_PID"
E2E_CLIENT_PID=$FINCH_PID

# -d opens the debug window, and its workspace with it: go back to the chats.
wait_for "the debug window" 30 screen_has "Debug Window"
tmux_ send-keys -t finch 'M-<'
wait_for "the buddy list" 15 screen_has "Buddy List"

wait_for "sign-on in the debug log" 30 grep -Fq "meshcore: === MESHCORE LOGIN COMPLETE ===" "$FINCH_LOG"
wait_for "\"Meshcore Channels\" group in the buddy list" 30 blist_has "Meshcore Channels"
for channel in Public "#bot" General Hiking; do
    wait_for "channel $channel in the buddy list" 15 blist_has "$channel"
    wait_for "conversation of $channel open" 15 screen_has "$channel ($E2E_ACCOUNT -- Meshcore)"
done

# Received: sender from the front of the text, hops and SNR appended.
sim queue-chan 2 "Alice: hello from the mesh" --path-len 3 --snr 6.5
wait_for "Alice's message in General's log" 30 \
    chat_log_has General "Alice: hello from the mesh [3 hops, SNR: 6.5dB]"
# Alice joined the member list as an arrival: Finch printed no member list
# of her alone, and libpurple no "entered the room" before her line.
chat_log_has General "Alice entered the room" && fail "Alice's arrival was announced"
[ "$(cat "$E2E_HOME/logs/meshcore/$E2E_ACCOUNT/General.chat"/*.txt | grep -c "List of")" -le 1 ] ||
    fail "a member list was printed for a speaker"

# Bring General to the front the way a user would: Join a Chat from the
# buddy list (window 1) with the channel's name.
tmux_ send-keys -t finch M-1
tmux_ send-keys -t finch C-j
wait_for "the Join a Chat dialog" 15 screen_has "Join a Chat"
tmux_ send-keys -t finch -l General
tmux_ send-keys -t finch Tab Enter
wait_for "General's conversation in front" 15 in_front General
# Joining a channel that is open already brings its conversation forward;
# a second window for the same channel would split the channel in two.
windows=$(screen | tail -1 | grep -oF "General ($E2E_ACCOUNT -- Meshcore)" | wc -l)
[ "$windows" -eq 1 ] || fail "General has $windows conversation windows after joining it again"

# Sent: exactly what was typed, markup characters included.
tmux_ send-keys -t finch -l '1 < 2 & "ok"'
tmux_ send-keys -t finch Enter
wait_for "the typed message in the radio's sent log" 30 \
    radio_sent '{"command":"chan","channel":2,"text":"1 < 2 & \"ok\""}'
wait_for "the sent message in General's log" 15 chat_log_has General '1 < 2 & "ok"'

# Responsive: while the radio takes 12 s over one command, typed keys still
# show at once.  One run per command: a slow poll run.  A live session: a
# send the session holds for 12 s.
if [ "$E2E_TRANSPORT" = per-run ]; then
    sim fault delay 12000 --command sync_msgs
    wait_for "a slow poll in flight" 30 slow_run_in_flight
    still_slow() { same_slow_run; }
else
    sim fault delay 12000 --command chan
    tmux_ send-keys -t finch -l "held by the radio"
    tmux_ send-keys -t finch Enter
    held_in_flight() { sim argv | grep -Fq '"held by the radio"'; }
    wait_for "the held send in the session" 15 held_in_flight
    still_slow() { ! radio_sent '{"command":"chan","channel":2,"text":"held by the radio"}'; }
fi
tmux_ send-keys -t finch -l "typed while the radio is busy"
wait_for "typed text on screen" 8 screen_has "typed while the radio is busy"
still_slow || fail "the slow command ended before Finch showed the typed keys: Finch was blocked"
log "ok: Finch took keys while the radio was still busy"
tmux_ send-keys -t finch Enter
wait_for "the message typed during the slow command in the sent log" 40 \
    radio_sent '{"command":"chan","channel":2,"text":"typed while the radio is busy"}'

# A full round trip through the radio: the bot on "#bot" answers.
tmux_ send-keys -t finch M-1
tmux_ send-keys -t finch C-j
wait_for "the Join a Chat dialog again" 15 screen_has "Join a Chat"
tmux_ send-keys -t finch -l "#bot"
tmux_ send-keys -t finch Tab Enter
wait_for "#bot's conversation in front" 15 in_front "#bot"
tmux_ send-keys -t finch -l "ping"
tmux_ send-keys -t finch Enter
wait_for "the bot's answer in #bot's log" 30 chat_log_has "#bot" "bot: echo: ping [1 hops, SNR: 7.5dB]"

# A direct message from a known contact opens an IM with the contact (named
# by her key, titled with her name), and the reply goes back to her key.
sim queue-priv "$ALICE_PREFIX" "are you there?" --path-len 255 --snr 9.0
wait_for "Alice's direct message in her IM log" 30 im_log_has "$ALICE_PREFIX" "Alice: are you there? [direct, SNR: 9.0dB]"
# Windows so far: buddy list, the four channels; Alice's IM is the sixth.
in_front Alice || tmux_ send-keys -t finch M-6
wait_for "Alice's IM in front" 15 in_front Alice
tmux_ send-keys -t finch -l "yes, here"
tmux_ send-keys -t finch Enter
wait_for "the reply to Alice in the radio's sent log" 30 \
    radio_sent "{\"command\":\"msg\",\"dest\":\"$ALICE_KEY\",\"dest_name\":\"Alice\",\"text\":\"yes, here\"}"

# A live session served the whole visit with one process of the tool.
if [ "$E2E_TRANSPORT" = session ]; then
    runs=$(sim runs)
    [ "$runs" = 1 ] || fail "the tool was started $runs times; a live session starts it once"
fi

E2E_CLIENT_PID=""
tmux_ send-keys -t finch M-q
wait_for "Finch to quit" 20 process_gone "$FINCH_PID"
wait_for "no process left behind" 10 no_process_left
log "PASS"
