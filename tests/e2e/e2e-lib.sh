# Shared by the end-to-end tests (sourced).  Each test runs a real client
# with the built plugin in a private libpurple home, against a simulated
# radio of its own, all inside one temporary folder that is removed at the
# end.  Everything the test starts is ended on every way out, and every wait
# is on a condition with a bound.
#
# Arguments every test takes:
#   --plugin SO  --sim-bin DIR  --scripts DIR  --artefacts DIR
#   --shared DIR (the real tool and fake radio; may be absent)  --build DIR
#   --probe SO (pidgin_probe.c, the Pidgin test's helper plugin)
# and optionally --transport session|per-run (how the account reaches the
# tool: one live session, the default, or one run per command).

set -euo pipefail
export LC_ALL=C.UTF-8

E2E_NAME=$(basename "$0" .sh)
E2E_PLUGIN="" E2E_SIM_BIN="" E2E_SCRIPTS="" E2E_ARTEFACTS="" E2E_SHARED="" E2E_BUILD="" E2E_PROBE=""
E2E_TRANSPORT=session
while [ $# -gt 0 ]; do
    case $1 in
        --plugin) E2E_PLUGIN=$2; shift 2 ;;
        --sim-bin) E2E_SIM_BIN=$2; shift 2 ;;
        --scripts) E2E_SCRIPTS=$2; shift 2 ;;
        --artefacts) E2E_ARTEFACTS=$2; shift 2 ;;
        --shared) E2E_SHARED=$2; shift 2 ;;
        --build) E2E_BUILD=$2; shift 2 ;;
        --probe) E2E_PROBE=$2; shift 2 ;;
        --transport) E2E_TRANSPORT=$2; shift 2 ;;
        *) echo "$E2E_NAME: unknown argument $1" >&2; exit 2 ;;
    esac
done
case $E2E_TRANSPORT in
    session) ;;
    per-run) E2E_NAME=$E2E_NAME-per-run ;;
    *) echo "$E2E_NAME: unknown transport $E2E_TRANSPORT" >&2; exit 2 ;;
esac
for v in E2E_PLUGIN E2E_SIM_BIN E2E_SCRIPTS E2E_ARTEFACTS; do
    [ -n "${!v}" ] || { echo "$E2E_NAME: missing ${v#E2E_}" >&2; exit 2; }
done
mkdir -p "$E2E_ARTEFACTS"

E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/meshcore-e2e-XXXXXX")
E2E_PIDS=()
E2E_RADIO=$E2E_TMP/radio.json
E2E_HOME=$E2E_TMP/home
E2E_ACCOUNT=e2e
# Files worth keeping when the test fails (added by the test).
E2E_KEEP_FILES=()

log() { printf '[%s %s] %s\n' "$(date +%T)" "$E2E_NAME" "$*" >&2; }

# A test may define e2e_stop to end its client gracefully first.
e2e_stop() { :; }
e2e_diagnostics() { :; }

# Processes whose command line names our temporary folder are ours: the
# client, the tool runs it started, the X server.
processes_of_this_test() {
    ps -eo pid=,args= | while read -r pid args; do
        case $args in
            *"$E2E_TMP"*) [ "$pid" != $$ ] && [ "$pid" != "$BASHPID" ] && echo "$pid" ;;
        esac
    done
}

e2e_cleanup() {
    local status=$?
    set +e
    trap '' PIPE # whoever read our output may be gone: carry on cleaning up
    e2e_stop
    local pid
    for pid in "${E2E_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in $(processes_of_this_test); do kill "$pid" 2>/dev/null; done
    local end=$((SECONDS + 5))
    while [ -n "$(processes_of_this_test)" ] && [ $SECONDS -lt $end ]; do sleep 0.1; done
    for pid in "${E2E_PIDS[@]}" $(processes_of_this_test); do kill -9 "$pid" 2>/dev/null; done
    if [ "$status" -ne 0 ]; then
        local f
        for f in "${E2E_KEEP_FILES[@]}"; do
            [ -e "$f" ] && cp -r "$f" "$E2E_ARTEFACTS/$E2E_NAME-$(basename "$f")"
        done
        [ -d "$E2E_HOME/logs" ] && cp -r "$E2E_HOME/logs" "$E2E_ARTEFACTS/$E2E_NAME-logs"
        log "artefacts kept in $E2E_ARTEFACTS"
    fi
    rm -rf "$E2E_TMP"
    exit "$status"
}
trap e2e_cleanup EXIT
trap 'exit 143' TERM INT HUP PIPE

fail() {
    log "FAIL: $*"
    set +e
    e2e_diagnostics
    exit 1
}

skip() { log "SKIP: $*"; exit 77; }

need() {
    local program
    for program in "$@"; do
        command -v "$program" >/dev/null || skip "$program is not installed (scripts/install-deps.sh installs it)"
    done
}

# The client under test; once it is gone, waiting on it is pointless.
E2E_CLIENT_PID=""
# The whole test ends well inside CTest's timeout, so that it is this
# script, not CTest's kill, that ends what the test started.
E2E_DEADLINE=$((SECONDS + 280))

# wait_for WHAT SECONDS COMMAND...: polls COMMAND until it succeeds.
wait_for() {
    local what=$1 limit=$2
    shift 2
    local end=$((SECONDS + limit))
    [ $end -le $E2E_DEADLINE ] || end=$E2E_DEADLINE
    until "$@"; do
        [ $SECONDS -lt $end ] || fail "timed out after ${limit}s waiting for: $what"
        if [ -n "$E2E_CLIENT_PID" ] && ! kill -0 "$E2E_CLIENT_PID" 2>/dev/null; then
            fail "the client exited while waiting for: $what"
        fi
        sleep 0.2
    done
    log "ok: $what"
}

sim() { "$E2E_SIM_BIN/meshcore-sim" "$E2E_RADIO" "$@"; }

# The radio every end-to-end test talks to: Public and three named channels,
# an echo bot on "#bot", one contact.
ALICE_KEY=a11ce0000000000000000000000000000000000000000000000000000000a11c
ALICE_PREFIX=${ALICE_KEY:0:12}
make_radio() {
    sim create --name E2ERadio
    sim channel 1 "#bot"
    sim channel 2 General
    sim channel 3 Hiking
    sim bot 1 bot
    sim contact Alice "$ALICE_KEY"
}

# The radio's sent log holds this exact JSON line.
radio_sent() { sim sent | grep -Fqx -- "$1"; }
# For a failure's diagnostics.
sim_sent_log() { log "radio's sent log:"; sim sent >&2; }

# A channel's conversation log (libpurple's text logs) holds TEXT.
chat_log_has() { # channel text
    local dir="$E2E_HOME/logs/meshcore/$E2E_ACCOUNT/$1.chat"
    [ -d "$dir" ] && grep -Fq -- "$2" "$dir"/*.txt 2>/dev/null
}

# The IM conversation log with a contact holds TEXT.
im_log_has() { # contact text
    local dir="$E2E_HOME/logs/meshcore/$E2E_ACCOUNT/$1"
    [ -d "$dir" ] && grep -Fq -- "$2" "$dir"/*.txt 2>/dev/null
}

# The client has ended and left no process behind (no tool run either).
no_process_left() { [ -z "$(processes_of_this_test)" ]; }

process_gone() { ! kill -0 "$1" 2>/dev/null; }
