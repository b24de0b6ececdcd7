#!/bin/sh
# End to end: scomm-sim on pseudo-terminals, the real tavik-service reading
# the Tavik.json that scomm-sim wrote, tavik-peer on the bus.
#   smoke_test.sh SCOMM_SIM TAVIK_SERVICE TAVIK_PEER
set -u

SIM=$1
SERVICE=$2
PEER=$3

dir=$(mktemp -d /tmp/tavik-tools-smoke-XXXXXX)
sim_pid=
service_pid=

cleanup() {
    for pid in $service_pid $sim_pid; do
        kill -KILL "$pid" 2>/dev/null
    done
    rm -rf "$dir"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    for f in sim.log sim.out service.out service.err peer.out peer.err; do
        [ -s "$dir/$f" ] && { echo "--- $f"; cat "$dir/$f"; }
    done
    exit 1
}

# Waits up to $3 tenths of a second for text $2 in file $1.
wait_for() {
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ "$i" -gt "$3" ] && return 1
        sleep 0.1
    done
}

# Participants of this run use their own ports (same domain, other port base),
# so that other bus processes on the machine neither answer nor are asked. A
# profile chosen by the caller (transport, security) is kept as it is.
if [ -z "${FASTRTPS_DEFAULT_PROFILES_FILE:-}" ]; then
    port_base=$((20000 + ($$ % 800) * 50))
    cat > "$dir/profiles.xml" <<EOF
<?xml version="1.0" encoding="UTF-8" ?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <participant profile_name="tools_smoke" is_default_profile="true">
    <rtps><port><portBase>$port_base</portBase></port></rtps>
  </participant>
</profiles>
EOF
    export FASTRTPS_DEFAULT_PROFILES_FILE="$dir/profiles.xml"
fi

cd "$dir" || exit 1

"$SIM" --log sim.log --uplink "18 01 C0 2A 00" > sim.out 2>&1 &
sim_pid=$!
wait_for sim.out "scomm-sim: ready telecontrol=/dev/pts/[0-9]* telemetry=/dev/pts/[0-9]* baud=115200" 100 ||
    fail "scomm-sim did not get ready"
grep -q '"telemetry_port": "/dev/pts/' Tavik.json || fail "no Tavik.json naming the lines"

"$SERVICE" > service.out 2> service.err &
service_pid=$!
wait_for service.out "S_COMM UART initialized" 100 || fail "tavik-service did not open the lines"

# Discovery of a fresh participant takes a few seconds at most on a busy machine.
"$PEER" --json --timeout 20000 request-telemetry > peer.out 2> peer.err ||
    fail "request-telemetry exited $?"
grep -q '"topic":"Telemetry","source":"Vorhal_Node","dest":"Quenta_Node","type":"telemetry","length":40,"payload":"[0-9a-f]\{80\}"' peer.out ||
    fail "no 40-octet telemetry reply"
grep -q "TX unit-telemetry 0xF0 len=50" sim.log || fail "the reply did not come from the unit"

"$PEER" --json --timeout 20000 request-command > peer.out 2> peer.err ||
    fail "request-command exited $?"
grep -q '"type":"command","length":5,"payload":"1801c02a00"' peer.out || fail "uplinked telecommand not passed on"

kill -TERM "$service_pid"
wait "$service_pid"
status=$?
service_pid=
[ "$status" -eq 0 ] || fail "tavik-service exited $status on SIGTERM"

"$PEER" --timeout 3000 request-telemetry > peer.out 2> peer.err
status=$?
[ "$status" -ne 0 ] || fail "request-telemetry with no service exited 0"
grep -q "tavik-peer: no reply on Telemetry within 3000 ms (is tavik-service running?)" peer.err ||
    fail "no clear line on a missing service"

kill -TERM "$sim_pid"
wait "$sim_pid"
status=$?
sim_pid=
[ "$status" -eq 0 ] || fail "scomm-sim exited $status on SIGTERM"
echo "PASS"
