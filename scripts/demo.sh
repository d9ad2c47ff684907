#!/usr/bin/env bash
# The plugin at work on a simulated radio, no hardware needed.
#
#   scripts/demo.sh            Finch in this terminal
#   scripts/demo.sh --pidgin   Pidgin (needs a display)
#
# Installs what is missing, builds the plugin and the stand-in meshcore-cli
# into build/, makes a private libpurple home in .demo/ (your ~/.purple is
# never touched) with a Meshcore account on a simulated radio, and starts the
# client.  Peers post now and then; "#bot" answers what you send there, and
# the contact "echo" answers direct messages.  Leaving the client ends
# everything the demo started; the conversation logs stay in .demo/home/logs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }

client=finch
case ${1:-} in
    "") ;;
    --pidgin) client=pidgin ;;
    -h | --help) usage 0 ;;
    *) usage 2 >&2 ;;
esac

die() { echo "demo: $*" >&2; exit 1; }

# Finch's toolkit (libgnt) reads the arrow keys that tmux and GNU screen
# send only under a TERM starting with "screen"; under tmux's own
# "tmux-256color" the arrow keys do nothing, and under "xterm-256color" in
# tmux the window borders come out as letters.  Inside either program the
# screen description fits the terminal, so Finch gets that one there.
finch_term() {
    case ${TERM:-} in
        screen*) echo "$TERM"; return ;;
    esac
    if [ -n "${TMUX:-}" ] || [ -n "${STY:-}" ] || [[ ${TERM:-} == tmux* ]]; then
        if infocmp screen-256color >/dev/null 2>&1; then echo screen-256color; else echo screen; fi
    else
        echo "${TERM:-xterm}"
    fi
}

# The key hints printed below vanish when Finch takes the screen, so they
# also wait on the radio as the first messages of Public, the conversation
# Finch shows first (no hops, no SNR: no suffix).  A channel line is
# "SENDER: text" on the mesh: they come from "Demo", not from a "Finch keys".
queue_key_hints() {
    local hint
    for hint in \
        "Demo: Finch keys - Alt+n / Alt+p next / previous window, Alt+w window list, Alt+c close window, Alt+q quit" \
        "Demo: Finch keys - Esc then the letter does the same as Alt; Alt+1 is the buddy list, Ctrl+O there opens its menu (Send IM...)"; do
        "$sim_bin/meshcore-sim" "$radio" queue-chan 0 "$hint" --path-len 0 --no-snr
    done
}

if [ "$client" = finch ]; then
    [ -t 0 ] && [ -t 1 ] || die "Finch needs a terminal (or use --pidgin with a display)"
else
    [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || die "no display for Pidgin; run without --pidgin for Finch"
fi

scripts/install-deps.sh
build=${MESHCORE_DEMO_BUILD_DIR:-build}
echo "== building the plugin and the simulated radio into $build/"
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" meshcore meshcore_cli_standin meshcore_sim

demo=$root/.demo
sim_bin=$(cd "$build" && pwd)/sim/bin
radio=$demo/radio.json
home=$demo/home
rm -rf "$demo"
mkdir -p "$demo"

scripts/demo-radio.sh "$sim_bin" "$radio" >/dev/null
layout=()
if [ "$client" = finch ]; then
    layout=(--finch-size "$(tput cols)x$(tput lines)")
    queue_key_hints
fi
scripts/demo-home.sh "$home" "$build/plugin/libmeshcore.so" "$radio" --account demo "${layout[@]}"

peers="" bus=""
finish() {
    local pid
    for pid in $peers $bus; do
        kill "$pid" 2>/dev/null || true
    done
    [ -z "$peers" ] || wait "$peers" 2>/dev/null || true
    echo "Demo over. Conversation logs: $home/logs"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

scripts/demo-peers.sh "$sim_bin" "$radio" $$ &
peers=$!

cat <<EOF

Starting $client on the simulated radio $radio
  channels: Public, #bot (echoes what you send), General, Hiking
  direct messages: send one to "echo"; Alice will write to you
EOF
if [ "$client" = finch ]; then
    cat <<EOF
  Finch keys: Alt+n / Alt+p next/previous window, Alt+w window list,
              Alt+c close window, Alt+q quit (Esc then the key works too);
              Ctrl+O in the buddy list opens its menu ("Send IM...")
  (Public repeats the keys as its first messages)

EOF
    # Finch takes the whole screen: the lines above are read first.
    read -r -p "Press Enter to start Finch... " _ || true
fi

# A private session bus keeps this client apart from any Pidgin or Finch
# you run.  It is started here rather than by dbus-run-session so that the
# trap ends it even when the terminal goes away under the client.
dbus-daemon --session --fork --nosyslog --print-address=3 --print-pid=4 \
    3>"$demo/bus-address" 4>"$demo/bus-pid" 2>/dev/null
bus=$(cat "$demo/bus-pid")
export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$demo/bus-address")

# The stand-in meshcore-cli comes first on the search path; HOME points into
# the demo so that Finch's window positions (~/.gntpositions) and the like
# stay there too.
export PATH="$sim_bin:$PATH"
# The X server's cookie is found through HOME unless XAUTHORITY says where.
if [ -z "${XAUTHORITY:-}" ] && [ -f "${HOME:-}/.Xauthority" ]; then
    export XAUTHORITY=$HOME/.Xauthority
fi
status=0
if [ "$client" = finch ]; then
    HOME=$home TERM=$(finch_term) finch -c "$home" || status=$?
else
    HOME=$home scripts/with-protocol-icons.sh "$demo" pidgin -c "$home" || status=$?
fi
exit "$status"
