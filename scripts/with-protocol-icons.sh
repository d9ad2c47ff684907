#!/usr/bin/env bash
# Runs a command (Pidgin) so that it shows the Meshcore protocol icon even
# when the icon is not installed.
#
#   with-protocol-icons.sh WORK_DIR COMMAND ARGS...
#
# Pidgin reads protocol icons only from the data folder it was built with
# (DATADIR/pixmaps/pidgin/protocols/SIZE/NAME.png); no environment variable,
# XDG_DATA_DIRS included, and no per-user folder moves it.  So when our icon
# is not there, the command runs in a private mount namespace (an
# unprivileged user namespace, no root needed) in which WORK_DIR/protocols,
# a copy of that folder with our icons added, lies over the system one.
# Nothing outside the command sees the change.  Where user namespaces are not
# allowed, the command runs as it is, without our icon, and a note says so.
# The command replaces this script (same process), so its caller can wait
# for it and signal it as usual.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: with-protocol-icons.sh WORK_DIR COMMAND ARGS..." >&2; exit 2; }
work=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
icons=$here/../data/icons
datadir=$(pkg-config --variable=datadir purple 2>/dev/null || echo /usr/share)
system=$datadir/pixmaps/pidgin/protocols

[ -f "$system/16/meshcore.png" ] && exec "$@" # installed: nothing to do

without_icon() {
    echo "note: the Meshcore icon is not installed and this system allows no private" \
         "mount namespace, so Pidgin shows none (sudo cmake --install build adds it)" >&2
    exec "$@"
}
[ -d "$system" ] || without_icon "$@"

private=$work/protocols
rm -rf "$private"
mkdir -p "$private"
cp -r "$system"/. "$private"/
for size in 16 22 48; do
    mkdir -p "$private/$size"
    cp "$icons/$size/meshcore.png" "$private/$size/"
done
mkdir -p "$private/scalable"
cp "$icons/scalable/meshcore.svg" "$private/scalable/"

# The same mount once on trial: user namespaces may be switched off, or
# allowed without the right to mount.
unshare --map-root-user --mount mount --bind "$private" "$system" 2>/dev/null || without_icon "$@"
# shellcheck disable=SC2016 # expanded by the inner shell
exec unshare --map-root-user --mount sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' \
    sh "$private" "$system" "$@"
