#!/usr/bin/env bash
# A room server as a group chat in Pidgin on a virtual X display, with the
# built plugin and a simulated radio: the room's buddy-list chat entry,
# marked to join at sign-on and with its password kept in the account, is
# joined by Pidgin itself; the plugin logs in, the posts the room kept show
# in its chat from their authors and a new post follows; the chat's log is
# in the folder named by the room's key prefix.  Quitting leaves no tool
# running.
source "$(dirname "$0")/e2e-lib.sh"
need pidgin Xvfb

PIDGIN_LOG=$E2E_TMP/pidgin-debug.log
E2E_KEEP_FILES=("$PIDGIN_LOG" "$E2E_HOME/blist.xml")
ROOM_KEY=c10b0000c10b0000c10b0000c10b0000c10b0000c10b0000c10b0000c10b0000
ROOM_PREFIX=${ROOM_KEY:0:12}

e2e_diagnostics() {
    log "last meshcore lines of the debug log:"
    grep ' meshcore: ' "$PIDGIN_LOG" | tail -20 >&2
}
e2e_stop() {
    [ -n "${PIDGIN_PID:-}" ] || return 0
    kill "$PIDGIN_PID" 2>/dev/null
    local end=$((SECONDS + 10))
    while kill -0 "$PIDGIN_PID" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
}
debug_log_has() { grep -Fq -- "$1" "$PIDGIN_LOG"; }

log "temporary folder $E2E_TMP"
make_radio >/dev/null
sim contact Club "$ROOM_KEY" --type 3
sim node-password Club "club pw"
sim room-post Club "first post in the room" --author Alice --timestamp 1000
"$E2E_SCRIPTS/demo-home.sh" "$E2E_HOME" "$E2E_PLUGIN" "$E2E_RADIO" --account "$E2E_ACCOUNT"
# The password kept (as "Remember the password" keeps it), and the room's
# entry as the plugin makes it, with Pidgin's "join when the account
# connects" on.
sed -i "s|   <setting name='keep_tool_running'|   <setting name='node_password_$ROOM_PREFIX' type='string'>club pw</setting>\n&|" \
    "$E2E_HOME/accounts.xml"
cat >"$E2E_HOME/blist.xml" <<XML
<?xml version='1.0' encoding='UTF-8' ?>
<purple version='1.0'>
 <blist>
  <group name='Meshcore nodes'>
   <setting name='collapsed' type='bool'>0</setting>
   <chat proto='prpl-meshcore' account='$E2E_ACCOUNT'>
    <alias>Club (room)</alias>
    <component name='channel'>$ROOM_PREFIX</component>
    <component name='room'>1</component>
    <setting name='gtk-autojoin' type='bool'>1</setting>
   </chat>
  </group>
 </blist>
</purple>
XML

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset \
    3>"$E2E_TMP/display" 2>"$E2E_TMP/xvfb.log" &
E2E_PIDS+=($!)
wait_for "the virtual display" 15 test -s "$E2E_TMP/display"
DISPLAY_NUMBER=$(head -1 "$E2E_TMP/display")

env HOME="$E2E_HOME" DISPLAY=":$DISPLAY_NUMBER" NO_AT_BRIDGE=1 \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$E2E_TMP/no-bus" PATH="$E2E_SIM_BIN:$PATH" \
    pidgin -d -c "$E2E_HOME" >>"$PIDGIN_LOG" 2>&1 &
PIDGIN_PID=$!
E2E_PIDS+=($PIDGIN_PID)
E2E_CLIENT_PID=$PIDGIN_PID

wait_for "the account signed on" 30 debug_log_has "meshcore: === MESHCORE LOGIN COMPLETE ==="
wait_for "Pidgin joined the room" 30 debug_log_has "meshcore: Joining room $ROOM_PREFIX: logging in"
wait_for "the log-in took" 30 debug_log_has "meshcore: Joined room $ROOM_PREFIX"
if grep -Fq "Log in to Club" "$PIDGIN_LOG"; then fail "the kept password was asked again"; fi
wait_for "the kept post in the room's chat" 30 chat_log_has "$ROOM_PREFIX" "Alice: first post in the room"
sim room-post Club "a new post" --author Alice
wait_for "the new post in the room's chat" 30 chat_log_has "$ROOM_PREFIX" "Alice: a new post"
if im_log_has "$ROOM_PREFIX" "first post in the room"; then fail "a post was shown twice"; fi
if chat_log_has "$ROOM_PREFIX" "Club: first post"; then fail "a post under the room's name"; fi
log "ok: the room's posts in its chat"

E2E_CLIENT_PID=""
e2e_stop
process_gone "$PIDGIN_PID" || fail "pidgin did not quit on SIGTERM"
wait_for "no tool run left behind" 10 no_process_left
log "PASS"
