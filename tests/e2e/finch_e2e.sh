#!/usr/bin/env bash
# Finch, in a tmux session of fixed size, with the built plugin and a
# simulated radio (reached through a live session, or with --transport
# per-run one run per command): the account signs on, the channels appear in the buddy
# list and open, a message queued on the radio shows up in its channel with
# sender and hop/SNR suffix, text typed into a channel reaches the radio
# exactly as typed, Finch keeps taking keys while a tool run is slow, and a
# direct message opens an IM whose reply reaches the sender.
source "$(dirname "$0")/e2e-lib.sh"
source "$(dirname "$0")/finch-lib.sh"
need flock

e2e_diagnostics() { finch_diagnostics; sim_sent_log; }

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
finch_home "$E2E_RADIO" "${transport_args[@]}"
finch_gntrc c-j=join-chat
finch_start "$E2E_SIM_BIN"

wait_for "sign-on in the debug log" 30 finch_logged "meshcore: === MESHCORE LOGIN COMPLETE ==="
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
finch_join_chat General
wait_for "General's conversation in front" 15 in_front General
# Joining a channel that is open already brings its conversation forward;
# a second window for the same channel would split the channel in two.
windows=$(screen | tail -1 | grep -oF "General ($E2E_ACCOUNT -- Meshcore)" | wc -l)
[ "$windows" -eq 1 ] || fail "General has $windows conversation windows after joining it again"

# Sent: exactly what was typed, markup characters included.
finch_type '1 < 2 & "ok"'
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
    finch_type "held by the radio"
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
finch_join_chat "#bot"
wait_for "#bot's conversation in front" 15 in_front "#bot"
finch_type ping
wait_for "the bot's answer in #bot's log" 30 chat_log_has "#bot" "bot: echo: ping [1 hop, SNR: 7.5dB]"
# Finch shows a chat's topic nowhere of its own: /topic tells it.
finch_type "/topic"
wait_for "#bot's topic on screen" 15 screen_has "Topic: Slot 1, hashtag channel"

# A direct message from a known contact opens an IM with the contact (named
# by her key, titled with her name), and the reply goes back to her key.
sim queue-priv "$ALICE_PREFIX" "are you there?" --path-len 255 --snr 9.0
wait_for "Alice's direct message in her IM log" 30 im_log_has "$ALICE_PREFIX" "Alice: are you there? [known route, SNR: 9.0dB]"
# Windows so far: buddy list, the four channels; Alice's IM is the sixth.
in_front Alice || tmux_ send-keys -t finch M-6
wait_for "Alice's IM in front" 15 in_front Alice
finch_type "yes, here"
wait_for "the reply to Alice in the radio's sent log" 30 \
    radio_sent "{\"command\":\"msg\",\"dest\":\"$ALICE_KEY\",\"dest_name\":\"Alice\",\"text\":\"yes, here\"}"

# A live session served the whole visit with one process of the tool.
if [ "$E2E_TRANSPORT" = session ]; then
    runs=$(sim runs)
    [ "$runs" = 1 ] || fail "the tool was started $runs times; a live session starts it once"
fi

# A channel renamed on the radio: its window is titled with the new name
# (Finch titles a window only when it makes it).  A message on a slot the
# last list did not name makes the plugin read the list again at once.
sim channel 3 Trails
sim channel 6 Late
sim queue-chan 6 "Bob: first on Late"
wait_for "Hiking's window titled Trails" 30 screen_has "Trails ($E2E_ACCOUNT -- Meshcore)"
screen_has "Hiking ($E2E_ACCOUNT -- Meshcore)" && fail "a window still has the old title Hiking"
for _ in 1 2 3 4 5 6 7 8; do in_front Trails && break; tmux_ send-keys -t finch M-n; sleep 0.3; done
wait_for "Trails's window in front" 10 in_front Trails
wait_for "the rename told in the window" 15 screen_has 'it was "Hiking"'
sim queue-chan 3 "Bob: on the trail"
wait_for "a message on the renamed channel in its log" 30 chat_log_has Trails "Bob: on the trail"
log "ok: the renamed channel's window has the new title"

# Get Info: Finch's window is titled with the contact's name (and key
# prefix), and the "Retrieving..." one it opened under the key prefix is
# gone.  In the buddy list Alice is the row below her group; C-x opens her
# menu, where g is Get Info.
tmux_ send-keys -t finch M-1
tmux_ send-keys -t finch Home Down C-x
wait_for "Alice's menu" 10 screen_has "Get Info"
tmux_ send-keys -t finch g
wait_for "the info window titled with Alice's name" 15 screen_has "Info for Alice ($ALICE_PREFIX)"
screen_has "Retrieving..." && fail "the placeholder info window stayed"
screen_has "Info for $ALICE_PREFIX" && fail "an info window is titled with the key prefix"
[ "$(screen | tail -1 | grep -oF "Buddy Information" | wc -l)" -eq 1 ] ||
    fail "not one info window: $(screen | tail -1)"
log "ok: Get Info is titled with the contact's name"

# A text of more than five radio messages asks first; its question closed
# with Finch's window close (M-c) is a Cancel: the text comes back in the
# channel to copy, and nothing goes on air.
tmux_ send-keys -t finch M-c
for _ in 1 2 3 4 5 6 7 8; do in_front General && break; tmux_ send-keys -t finch M-n; sleep 0.3; done
wait_for "General's window in front" 10 in_front General
sent_before=$(sim sent | wc -l)
finch_type "$(printf 'word%.0s ' $(seq 1 200))"
wait_for "the long text's question" 15 screen_has "Send this message as"
tmux_ send-keys -t finch M-c
wait_for "the long text given back in General" 15 chat_log_has General "Not sent, as you chose"
screen_has "Send this message as" && fail "the question's window stayed open"
[ "$(sim sent | wc -l)" -eq "$sent_before" ] || fail "the closed question's text went on air"
log "ok: a long text whose question was closed is given back"

finch_quit
log "PASS"
