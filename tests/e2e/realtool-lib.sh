# The real meshcore-cli against the fake radio, for end-to-end tests (sourced
# after e2e-lib.sh).  Both live in ../shared/realtool beside the project's
# folder; a clone on its own has no ../shared, and then the test is skipped,
# saying so.
#
#   use_real_tool              puts the real tool first on PATH (REAL_TOOL_BIN)
#   start_fake_radio CFG.json  starts the fake radio; FAKE_DEVICE is its port
#   fake OP key=value ...      a control request (see ../shared/realtool/README.md)
#   fake_sent_has FILTER       the radio's sent log has a line FILTER accepts
#                              (a Python expression over the line `s`, a dict)
#   only_the_radio_left        no process of the test runs but the fake radio

REALTOOL_DIR=$E2E_SHARED/realtool
FAKE_RADIO_PY=$REALTOOL_DIR/fake_radio.py
FAKE_DEVICE=$E2E_TMP/radio0
FAKE_CTL=$FAKE_DEVICE.ctl
REAL_TOOL_BIN=""

use_real_tool() {
    [ -x "$REALTOOL_DIR/setup.sh" ] ||
        skip "the real meshcore-cli is not here ($REALTOOL_DIR is absent)"
    need python3
    local tool
    # Tests run in parallel: the first one unpacks the tool, the others wait.
    tool=$(flock "$E2E_BUILD/realtool.lock" "$REALTOOL_DIR/setup.sh" "$E2E_BUILD/realtool" |
           tail -1) ||
        skip "the real meshcore-cli could not be set up from $REALTOOL_DIR"
    [ -x "$tool" ] || skip "the real meshcore-cli could not be set up ($tool)"
    REAL_TOOL_BIN=$(dirname "$tool")
    # The tool's own home (its settings and history) stays in the test's folder.
    export MCCLI_HOME=$E2E_TMP/mccli-home
    mkdir -p "$MCCLI_HOME"
}

start_fake_radio() { # config
    python3 "$FAKE_RADIO_PY" --config "$1" --link "$FAKE_DEVICE" --quiet \
        >"$E2E_TMP/fake-radio.out" 2>"$E2E_TMP/fake-radio.err" &
    E2E_PIDS+=($!)
    E2E_KEEP_FILES+=("$E2E_TMP/fake-radio.err")
    wait_for "the fake radio's port" 20 test -e "$FAKE_DEVICE" -a -S "$FAKE_CTL"
}

fake() { python3 "$FAKE_RADIO_PY" ctl "$FAKE_CTL" "$@"; }

# For a failure's diagnostics.
fake_sent_log() { log "fake radio's sent log:"; fake sent >&2 || true; }

fake_sent_has() { # python expression over s
    fake sent | python3 -c '
import json, sys
expr = sys.argv[1]
for line in sys.stdin:
    line = line.strip()
    if line and eval(expr, {}, {"s": json.loads(line)}):
        sys.exit(0)
sys.exit(1)' "$1"
}

# Nothing but the fake radio, which this test started, is left running.
only_the_radio_left() {
    local pid
    for pid in $(processes_of_this_test); do
        [[ " ${E2E_PIDS[*]} " == *" $pid "* ]] || return 1
    done
}
