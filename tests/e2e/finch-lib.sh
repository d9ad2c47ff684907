# Finch under tmux for the end-to-end tests (sourced after e2e-lib.sh, and
# after realtool-lib.sh where the test uses the real tool).  Finch runs in a
# tmux session of fixed size with its own home; the screen is read back
# with capture-pane.
#
#   finch_home DEVICE [ARGS...]     the libpurple home with the account (demo-home.sh)
#   finch_gntrc [KEY=ACTION...]     gnt's settings: chats on one workspace, the
#                                   debug window on another, buddy-list keys
#   finch_start TOOL_DIR            starts Finch with TOOL_DIR first on PATH
#   finch_quit [CHECK]              quits Finch; CHECK (default no_process_left)
#                                   must then hold
#   finch_join_chat NAME            the buddy list's "Join a Chat" with NAME
#   screen, screen_has, blist_has, in_front, finch_logged: what Finch shows
need finch tmux

COLS=160 ROWS=48
BLIST_COLS=31 # the buddy list's width with its borders (demo-home.sh)
TMUX_SOCKET=$E2E_TMP/tmux.sock
FINCH_LOG=$E2E_TMP/finch-debug.log
FINCH_PID=""
E2E_KEEP_FILES+=("$FINCH_LOG" "$E2E_TMP/screen.txt")

tmux_() { tmux -S "$TMUX_SOCKET" "$@"; }
screen() { tmux_ capture-pane -p -t finch; }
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

finch_logged() { grep -Fq -- "$1" "$FINCH_LOG"; }

# The screen and the plugin's last debug lines; a test adds its radio's log.
finch_diagnostics() {
    screen >"$E2E_TMP/screen.txt" 2>/dev/null
    log "screen:"; cat "$E2E_TMP/screen.txt" >&2
    log "last meshcore lines of the debug log:"; grep ' meshcore: ' "$FINCH_LOG" | tail -30 >&2
}
e2e_diagnostics() { finch_diagnostics; }
e2e_stop() { tmux_ kill-server 2>/dev/null; }

finch_home() { # device [demo-home.sh options...]
    local device=$1
    shift
    "$E2E_SCRIPTS/demo-home.sh" "$E2E_HOME" "$E2E_PLUGIN" "$device" \
        --account "$E2E_ACCOUNT" --finch-size "${COLS}x$ROWS" "$@"
}

# The debug window (opened by -d) lives on a workspace of its own, out of
# the way of the buddy list and the conversations.  Each KEY=ACTION binds a
# key in the buddy list (c-j = join-chat, c-o = send-im).
finch_gntrc() {
    {
        printf '%s\n' '[general]' 'remember_position = 0' \
            '[Workspace-1]' 'name = chat' 'window-names = buddylist;conversation-window' \
            '[Workspace-2]' 'name = debug' 'window-names = debug-window'
        [ $# -eq 0 ] || echo '[buddylist::menu]'
        local binding
        for binding in "$@"; do echo "${binding%%=*} = ${binding#*=}"; done
    } >"$E2E_HOME/.gntrc"
}

# No session bus: libpurple carries on without one.  HOME keeps gnt's files
# in the test's folder, MCCLI_HOME (when set) the real tool's.  Finch's
# debug output is appended, so a restarted Finch keeps the earlier lines.
finch_start() { # tool_dir
    local tool_home=""
    [ -z "${MCCLI_HOME:-}" ] || tool_home="MCCLI_HOME='$MCCLI_HOME'"
    tmux_ -f /dev/null new-session -d -s finch -x $COLS -y $ROWS \
        "exec env HOME='$E2E_HOME' TERM=screen-256color PATH='$1':\"\$PATH\" $tool_home \
         DBUS_SESSION_BUS_ADDRESS=unix:path='$E2E_TMP/no-bus' finch -d -c '$E2E_HOME' 2>>'$FINCH_LOG'"
    FINCH_PID=$(tmux_ display-message -p -t finch '#{pane_pid}')
    log "finch runs as $FINCH_PID"
    E2E_CLIENT_PID=$FINCH_PID
    # -d opens the debug window, and its workspace with it: go back to the chats.
    wait_for "the debug window" 30 screen_has "Debug Window"
    tmux_ send-keys -t finch 'M-<'
    wait_for "the buddy list" 15 screen_has "Buddy List"
}

finch_quit() { # [check that must hold once Finch is gone]
    E2E_CLIENT_PID=""
    tmux_ send-keys -t finch M-q
    wait_for "Finch to quit" 20 process_gone "$FINCH_PID"
    wait_for "no process left behind" 20 "${1:-no_process_left}"
}

# Buddies' "Join a Chat" (bound to Ctrl+J) with NAME and an empty "Channel ID".
finch_join_chat() { # name
    tmux_ send-keys -t finch M-1
    tmux_ send-keys -t finch C-j
    wait_for "the Join a Chat dialog" 15 screen_has "Join a Chat"
    tmux_ send-keys -t finch -l "$1"
    tmux_ send-keys -t finch Tab Enter
}

finch_type() { # text: typed into the window in front and sent
    tmux_ send-keys -t finch -l "$1"
    tmux_ send-keys -t finch Enter
}
