#!/usr/bin/env bash
# Pidgin on a virtual X display with the built plugin and a simulated radio:
# the plugin loads, the account connects, the buddy list holds the channels,
# messages waiting on the radio reach their channels, and a screenshot of it
# all is saved in the build folder (e2e-pidgin.png).  Get Info, through
# Pidgin's own action (pidgin_probe.c), opens one window titled with the
# contact's name; a long text whose question is closed by its window's close
# button is given back, not lost.
source "$(dirname "$0")/e2e-lib.sh"
need pidgin Xvfb import identify

WIDTH=1280 HEIGHT=800
PIDGIN_LOG=$E2E_TMP/pidgin-debug.log
SHOT=$E2E_ARTEFACTS/e2e-pidgin.png
E2E_KEEP_FILES=("$PIDGIN_LOG" "$E2E_HOME/blist.xml")

e2e_diagnostics() {
    log "last meshcore lines of the debug log:"
    grep ' meshcore: ' "$PIDGIN_LOG" | tail -20 >&2
    [ -n "${DISPLAY_NUMBER:-}" ] && import -display ":$DISPLAY_NUMBER" -window root "$SHOT" 2>/dev/null &&
        log "screen at the failure: $SHOT"
}
e2e_stop() {
    [ -n "${PIDGIN_PID:-}" ] || return 0
    kill "$PIDGIN_PID" 2>/dev/null
    local end=$((SECONDS + 10))
    while kill -0 "$PIDGIN_PID" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
}

# probe COMMAND: has the probe run COMMAND and waits until it has.  The
# count is kept in a file: a probe in a command substitution or a pipe runs
# in a subshell.
probe() {
    local run
    run=$(($(cat "$E2E_TMP/probe-runs" 2>/dev/null || echo 0) + 1))
    echo "$run" >"$E2E_TMP/probe-runs"
    printf '%s\n#%d' "$1" "$run" >"$E2E_HOME/probe-command.part"
    mv "$E2E_HOME/probe-command.part" "$E2E_HOME/probe-command"
    wait_for "the probe to run '${1:0:40}'" 15 probe_ran "$run"
}
probe_ran() { [ "$(cat "$E2E_HOME/probe-done.txt" 2>/dev/null)" = "$1" ]; }
# What Pidgin's shown windows hold, one "window", "label" or "text" line each.
windows() { probe windows 2>/dev/null && cat "$E2E_HOME/probe-windows.txt"; }

window_shown() { windows | grep -Fqx $'window\t'"$1"; }

debug_log_has() { grep -Fq -- "$1" "$PIDGIN_LOG"; }
blist_xml_has() { grep -Fq -- "$1" "$E2E_HOME/blist.xml" 2>/dev/null; }

# The picture on the screen no longer changes between two looks.
screen_settled() {
    import -display ":$DISPLAY_NUMBER" -window root "$E2E_TMP/now.png" 2>/dev/null || return 1
    local same=1
    [ -f "$E2E_TMP/before.png" ] && cmp -s "$E2E_TMP/now.png" "$E2E_TMP/before.png" && same=0
    mv "$E2E_TMP/now.png" "$E2E_TMP/before.png"
    [ $same -eq 0 ]
}

log "temporary folder $E2E_TMP"
make_radio >/dev/null
# A second channel named General, on slot 5: a window, title and log of its own.
sim channel 5 General
sim queue-chan 5 "Dan: on the other General" --path-len 2 --snr 3.0
sim queue-chan 2 "Alice: hello from the mesh" --path-len 3 --snr 6.5
sim queue-chan 0 "Bob: good morning mesh!" --path-len 1 --snr -4.0
sim queue-chan 3 "Carol: at the hut now, 2 hours to go" --path-len 0 --no-snr
"$E2E_SCRIPTS/demo-home.sh" "$E2E_HOME" "$E2E_PLUGIN" "$E2E_RADIO" \
    --account "$E2E_ACCOUNT" --pidgin-size "${WIDTH}x$HEIGHT"
[ -f "$E2E_PROBE" ] || fail "no helper plugin at '$E2E_PROBE' (--probe)"
# Pidgin loads the probe as a plugin the user turned on.
sed -i "s|^  <pref name='pidgin'>\$|&<pref name='plugins'><pref name='loaded' type='pathlist'><item value='$E2E_PROBE'/></pref></pref>|" \
    "$E2E_HOME/prefs.xml"

Xvfb -displayfd 3 -screen 0 "${WIDTH}x${HEIGHT}x24" -nolisten tcp -noreset \
    3>"$E2E_TMP/display" 2>"$E2E_TMP/xvfb.log" &
E2E_PIDS+=($!)
wait_for "the virtual display" 15 test -s "$E2E_TMP/display"
DISPLAY_NUMBER=$(head -1 "$E2E_TMP/display")
log "display :$DISPLAY_NUMBER"

# No session bus (a dead address: libpurple carries on without one) and no
# accessibility bus; HOME keeps GTK's files in the test's folder.
start_pidgin() {
    env HOME="$E2E_HOME" DISPLAY=":$DISPLAY_NUMBER" NO_AT_BRIDGE=1 \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$E2E_TMP/no-bus" PATH="$E2E_SIM_BIN:$PATH" \
        pidgin -d -c "$E2E_HOME" >>"$PIDGIN_LOG" 2>&1 &
    PIDGIN_PID=$!
    E2E_PIDS+=($PIDGIN_PID)
    log "pidgin runs as $PIDGIN_PID"
    E2E_CLIENT_PID=$PIDGIN_PID
}
start_pidgin

wait_for "the plugin probed" 30 debug_log_has "plugins: probing $E2E_HOME/plugins/libmeshcore.so"
wait_for "the account signed on" 30 debug_log_has "meshcore: === MESHCORE LOGIN COMPLETE ==="
if grep -E "libmeshcore\.so.*(not loadable|undefined symbol|Unable to load)" "$PIDGIN_LOG" >&2; then
    fail "the plugin did not load cleanly"
fi

# libpurple writes the buddy list out a few seconds after it changes.
wait_for "the \"Meshcore Channels\" group in blist.xml" 30 blist_xml_has "<group name='Meshcore Channels'>"
for channel in Public "#bot" General Hiking; do
    wait_for "channel $channel in blist.xml" 30 blist_xml_has "<component name='channel'>$channel</component>"
done

# The radio's contact is a buddy named by her key (libpurple keeps the
# name she advertises, the server alias, in memory only).
wait_for "Alice's buddy in blist.xml" 30 blist_xml_has "<name>$ALICE_PREFIX</name>"

wait_for "Alice's message in General" 30 chat_log_has General "Alice: hello from the mesh [3 hops, SNR: 6.5dB]"
wait_for "Bob's message in Public" 30 chat_log_has Public "Bob: good morning mesh! [1 hop, SNR: -4.0dB]"
wait_for "Carol's message in Hiking, without suffix" 30 chat_log_has Hiking "Carol: at the hut now, 2 hours to go"
if chat_log_has Hiking "Carol: at the hut now, 2 hours to go ["; then
    fail "a message with no hops and no SNR got a suffix"
fi
# libpurple escapes a log folder's name: "General (slot 5)".
wait_for "Dan's message in the second General's own log" 30 \
    chat_log_has "General%20%28slot%205%29" "Dan: on the other General [2 hops, SNR: 3.0dB]"
chat_log_has General "on the other General" && fail "the two Generals share a log"
wait_for "the second General's entry shown with its slot" 30 \
    blist_xml_has "<alias>General (slot 5)</alias>"

# Get Info: Pidgin opens its "Retrieving..." window under the buddy's name
# (her key prefix) and the answer comes under "Alice (prefix)"; asked again,
# the same window is filled in again.
for ask in first second; do
    probe "info $E2E_ACCOUNT $ALICE_PREFIX"
    shown=$(windows)
    grep -Fqx $'label\tInfo for Alice ('"$ALICE_PREFIX)" <<<"$shown" ||
        fail "the $ask Get Info is not titled with Alice's name: $shown"
    grep -Fq "Info for $ALICE_PREFIX" <<<"$shown" && fail "an info window is titled with the key prefix: $shown"
    grep -Fq "Retrieving..." <<<"$shown" && fail "the placeholder info window stayed: $shown"
    grep -Fq "$ALICE_KEY" <<<"$shown" ||
        fail "the info window does not show Alice's key: $shown"
    [ "$(grep -c -Fx $'window\tBuddy Information' <<<"$shown")" -eq 1 ] ||
        fail "not one info window after the $ask Get Info: $shown"
    log "ok: the $ask Get Info shows one window titled with Alice's name"
done

# A text of more than five radio messages asks first; the question's window
# closed (a window manager's close button) is a Cancel: the text comes back
# in the channel to copy, and nothing goes on air.
long_text=$(printf 'word%.0s ' $(seq 1 200))
sent_before=$(sim sent | wc -l)
probe "send $E2E_ACCOUNT Public $long_text"
wait_for "the long text's question" 15 window_shown "Long message"
probe "close Long message"
wait_for "the long text given back in Public" 15 chat_log_has Public "Not sent, as you chose"
chat_log_has Public "word word word" || fail "the given-back notice lacks the text"
window_shown "Long message" && fail "the question's window stayed open"
[ "$(sim sent | wc -l)" -eq "$sent_before" ] || fail "the closed question's text went on air"
log "ok: a long text whose question was closed is given back"

wait_for "the screen to settle" 30 screen_settled
cp "$E2E_TMP/before.png" "$SHOT"
read -r width height colours < <(identify -format '%w %h %k\n' "$SHOT")
[ "$width" = "$WIDTH" ] && [ "$height" = "$HEIGHT" ] || fail "screenshot is ${width}x$height"
[ "$colours" -gt 50 ] || fail "screenshot has only $colours colours: nothing drawn?"
log "ok: screenshot $SHOT ($colours colours)"

E2E_CLIENT_PID=""
e2e_stop
process_gone "$PIDGIN_PID" || fail "pidgin did not quit on SIGTERM"
log "ok: pidgin quit"
wait_for "no tool run left behind" 10 no_process_left

# Quitting is no leaving: started again, Pidgin shows what arrives on the
# channels it had open.
: >"$PIDGIN_LOG"
start_pidgin
wait_for "the account signed on again" 30 debug_log_has "meshcore: === MESHCORE LOGIN COMPLETE ==="
sim queue-chan 2 "Alice: still here after the restart" --path-len 1 --snr 5.0
wait_for "Alice's message in General after the restart" 30 \
    chat_log_has General "Alice: still here after the restart"
E2E_CLIENT_PID=""
e2e_stop
process_gone "$PIDGIN_PID" || fail "pidgin did not quit on SIGTERM"
wait_for "no tool run left behind" 10 no_process_left
log "PASS"
