#!/bin/bash
# Records what the real meshcore-cli prints in an interactive session against
# the fake radio, for the framing tests.  Usage: record.sh SCRIPT OUT
#   SCRIPT lines:  "> LINE"  written to the tool's stdin
#                  "! OP K=V" a control request to the fake radio
#                  "~ MS"    a pause
#                  "# ..."   a comment
#   The first line may be "config: JSON" for the fake radio.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
shared=${MESHCORE_SHARED:-$here/../../../../shared}
[ -d "$shared/realtool" ] || { echo "record.sh: $shared/realtool is not there" >&2; exit 77; }
root=$(cd "$here/../../.." && pwd)
tool=$("$shared/realtool/setup.sh" "$root/build/realtool")
work=$(mktemp -d)
trap 'kill "$radio" 2>/dev/null || true; wait "$radio" 2>/dev/null || true; rm -rf "$work"' EXIT
config='{"name":"base","channels":[{"idx":0,"name":"Public"},{"idx":1,"name":"#test"}],"contacts":[{"name":"alice","pubkey":"a1ce001122334455667788990011223344556677889900112233445566778899"}]}'
first=$(head -n1 "$1")
case $first in config:*) config=${first#config: } ;; esac
printf '%s\n' "$config" >"$work/cfg.json"
python3 "$shared/realtool/fake_radio.py" --config "$work/cfg.json" --link "$work/radio0" --quiet >/dev/null 2>&1 &
radio=$!
for _ in $(seq 50); do [ -S "$work/radio0.ctl" ] && break; sleep 0.1; done
ctl() { python3 "$shared/realtool/fake_radio.py" ctl "$work/radio0.ctl" "$@" >/dev/null; }
mkfifo "$work/in"
PYTHONUNBUFFERED=1 "$tool" -j -s "$work/radio0" -b 115200 <"$work/in" >"$2" 2>"$work/stderr" &
cli=$!
exec 3>"$work/in"
while IFS= read -r line; do
    case $line in
        config:*|'#'*|'') ;;
        '> '*) printf '%s\n' "${line#> }" >&3 ;;
        '! '*) eval "ctl ${line#! }" ;;
        '~ '*) sleep "$(echo "${line#~ } / 1000" | bc -l)" ;;
    esac
done <"$1"
exec 3>&-
wait "$cli"
