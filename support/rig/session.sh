# Shell helpers for tests that run scomm-sim, tavik-service and tavik-peer
# together. Source it; set SIM, SERVICE, PEER first. Everything runs in $RUN.
# SERVICE_HOST and PEER_HOST name the network namespaces (see netns.sh) the
# unit with the service and the peer run in; empty, the test's own.
RUN=$(mktemp -d /tmp/tavik-session-XXXXXX)
SERVICE_HOST=
PEER_HOST=

# A test on this machine's network runs under rtps-isolate: its participants
# are on a bus of their own (FASTDDS_DEFAULT_PROFILES_FILE and
# FASTRTPS_DEFAULT_PROFILES_FILE name the profile with its port base).
# Namespaces (netns.sh) are a network of their own.
SIM_PID=
SERVICE_PID=
EXTRA_PIDS=         # further processes of the test, killed at the end
CLEANUP_HOOK=:      # run at the end, once the processes are gone
SHOW_ON_FAILURE=    # further files of $RUN that fail shows

# use_profiles FILE: participants started from here on take the Fast DDS
# profile FILE (Fast DDS 3 reads FASTDDS_DEFAULT_PROFILES_FILE, 2.x
# FASTRTPS_DEFAULT_PROFILES_FILE).
use_profiles() {
    export FASTDDS_DEFAULT_PROFILES_FILE="$1" FASTRTPS_DEFAULT_PROFILES_FILE="$1"
}

session_cleanup() {
    for pid in $SERVICE_PID $SIM_PID $EXTRA_PIDS; do
        kill -KILL "$pid" 2>/dev/null
    done
    $CLEANUP_HOOK
    rm -rf "$RUN"
}
trap session_cleanup EXIT
trap 'exit 1' INT TERM

# The end of each file: a long simulator log says little more.
fail() {
    echo "FAIL: $*"
    for f in sim.out sim.log service.out service.err peer.out peer.err $SHOW_ON_FAILURE; do
        [ -s "$RUN/$f" ] && { echo "--- $f"; tail -n 100 "$RUN/$f"; }
    done
    exit 1
}

# on_host HOST COMMAND [ARGS...]: execs COMMAND in network namespace HOST, or
# here when HOST is empty. The process keeps the caller's process id.
on_host() {
    host=$1
    shift
    if [ -n "$host" ]; then
        exec ip netns exec "$host" "$@"
    fi
    exec "$@"
}

# Tenths of a second since boot (/proc/uptime never steps): waits end at a
# time, not after a count of rounds that a loaded machine makes slow.
now_tenths() {
    awk '{ printf "%d", $1 * 10 }' /proc/uptime
}

# wait_for FILE TEXT TENTHS
wait_for() {
    _wait_end=$(($(now_tenths) + $3))
    while ! grep -q "$2" "$1" 2>/dev/null; do
        [ "$(now_tenths)" -gt "$_wait_end" ] && return 1
        sleep 0.1
    done
    return 0
}

# wait_lines FILE TEXT N TENTHS: until N lines of FILE hold TEXT.
wait_lines() {
    _wait_end=$(($(now_tenths) + $4))
    while [ "$(grep -c "$2" "$1" 2>/dev/null)" -lt "$3" ]; do
        [ "$(now_tenths)" -gt "$_wait_end" ] && return 1
        sleep 0.1
    done
    return 0
}

# start_session [scomm-sim options...]: the unit, then the service on its lines.
start_session() {
    (cd "$RUN" && on_host "$SERVICE_HOST" "$SIM" --log sim.log "$@" > sim.out 2>&1) &
    SIM_PID=$!
    wait_for "$RUN/sim.out" "scomm-sim: ready" 100 || fail "scomm-sim did not come up"
    (cd "$RUN" && on_host "$SERVICE_HOST" "$SERVICE" > service.out 2> service.err) &
    SERVICE_PID=$!
    wait_for "$RUN/service.out" "S_COMM UART initialized" 100 || fail "tavik-service did not come up"
}

# peer ARGS...: tavik-peer, its output appended to peer.out / peer.err.
peer() {
    (on_host "$PEER_HOST" "$PEER" "$@") >> "$RUN/peer.out" 2>> "$RUN/peer.err"
}

# exchanges WHAT TELECOMMAND: the four exchanges through fresh tavik-peer
# runs (each a new participant) with the profiles in use; the
# request-command reply must be TELECOMMAND (hex, lower case). WHAT names
# the case in a failure. The unit's log stays whole (a test may read it
# after): what reaches the unit now is counted past what it held before.
exchanges() {
    : > "$RUN/peer.out"
    _commands_before=$(grep -c "RX command 0x1E .*cmd=0A 0B 0C" "$RUN/sim.log")
    _downlinks_before=$(grep -c "RX downlink" "$RUN/sim.log")
    peer --json --timeout 20000 request-telemetry || fail "$1: request-telemetry exited $?"
    grep -q '"type":"telemetry","length":40,' "$RUN/peer.out" || fail "$1: no 40-octet telemetry reply"
    peer --json --timeout 20000 request-command || fail "$1: request-command exited $?"
    grep -q "\"type\":\"command\",\"length\":5,\"payload\":\"$2\"" "$RUN/peer.out" ||
        fail "$1: uplinked telecommand $2 not passed on"
    peer --json --timeout 20000 command 0A 0B 0C || fail "$1: command exited $?"
    peer --json --timeout 20000 telemetry --pattern || fail "$1: telemetry exited $?"
    wait_lines "$RUN/sim.log" "RX command 0x1E .*cmd=0A 0B 0C" $((_commands_before + 1)) 50 ||
        fail "$1: the command did not reach the unit"
    wait_lines "$RUN/sim.log" "RX downlink" $((_downlinks_before + 1)) 50 ||
        fail "$1: the downlink frame did not reach the unit"
}

# stop_service: SIGTERM; the service must end with status 0.
stop_service() {
    kill -TERM "$SERVICE_PID"
    wait "$SERVICE_PID"
    status=$?
    SERVICE_PID=
    [ "$status" -eq 0 ] || fail "tavik-service exit status $status on SIGTERM"
}

# stop_consoles: ends every console of $CONSOLE_PIDS (bus-console listen,
# the Nth one's output in $RUN/cN.out); each must end with status 0 having
# received nothing addressed to it.
stop_consoles() {
    for pid in $CONSOLE_PIDS; do
        kill -TERM "$pid"
    done
    c=1
    for pid in $CONSOLE_PIDS; do
        wait "$pid" || fail "console-$c exited $?"
        grep -q "^end received=[0-9]* mine=0$" "$RUN/c$c.out" || fail "console-$c: $(tail -n 1 "$RUN/c$c.out")"
        c=$((c + 1))
    done
}

# stop_session: the service, then the unit; both must end with status 0.
stop_session() {
    [ -n "$SERVICE_PID" ] && stop_service
    kill -TERM "$SIM_PID"
    wait "$SIM_PID"
    status=$?
    SIM_PID=
    [ "$status" -eq 0 ] || fail "scomm-sim exit status $status on SIGTERM"
}
