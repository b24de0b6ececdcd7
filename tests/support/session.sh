# Shell helpers for tests that run scomm-sim, tavik-service and tavik-peer
# together. Source it; set SIM, SERVICE, PEER first. Everything runs in $RUN.
RUN=$(mktemp -d /tmp/tavik-session-XXXXXX)

# The test runs under rtps-isolate: its participants are on a bus of their
# own (FASTRTPS_DEFAULT_PROFILES_FILE names the profile with its port base).
SIM_PID=
SERVICE_PID=

session_cleanup() {
    for pid in $SERVICE_PID $SIM_PID; do
        kill -KILL "$pid" 2>/dev/null
    done
    rm -rf "$RUN"
}
trap session_cleanup EXIT

fail() {
    echo "FAIL: $*"
    for f in sim.out sim.log service.out service.err peer.out peer.err; do
        [ -s "$RUN/$f" ] && { echo "--- $f"; cat "$RUN/$f"; }
    done
    exit 1
}

# wait_for FILE TEXT TENTHS
wait_for() {
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ "$i" -gt "$3" ] && return 1
        sleep 0.1
    done
}

# start_session [scomm-sim options...]: the unit, then the service on its lines.
start_session() {
    (cd "$RUN" && exec "$SIM" --log sim.log "$@" > sim.out 2>&1) &
    SIM_PID=$!
    wait_for "$RUN/sim.out" "scomm-sim: ready" 100 || fail "scomm-sim did not come up"
    (cd "$RUN" && exec "$SERVICE" > service.out 2> service.err) &
    SERVICE_PID=$!
    wait_for "$RUN/service.out" "S_COMM UART initialized" 100 || fail "tavik-service did not come up"
}

# peer ARGS...: tavik-peer, its output appended to peer.out / peer.err.
peer() {
    "$PEER" "$@" >> "$RUN/peer.out" 2>> "$RUN/peer.err"
}

# stop_service: SIGTERM; the service must end with status 0.
stop_service() {
    kill -TERM "$SERVICE_PID"
    wait "$SERVICE_PID"
    status=$?
    SERVICE_PID=
    [ "$status" -eq 0 ] || fail "tavik-service exit status $status on SIGTERM"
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
