#!/bin/sh
# End to end: scomm-sim on pseudo-terminals, the real tavik-service reading
# the Tavik.json that scomm-sim wrote, tavik-peer on the bus.
#   smoke_test.sh SCOMM_SIM TAVIK_SERVICE TAVIK_PEER
set -u
SIM=$1
SERVICE=$2
PEER=$3
. "$(dirname "$0")/../../support/rig/session.sh"

start_session --uplink "18 01 C0 2A 00"
grep -q "scomm-sim: ready telecontrol=/dev/pts/[0-9]* telemetry=/dev/pts/[0-9]* baud=115200" "$RUN/sim.out" ||
    fail "no ready line"
grep -q '"telemetry_port": "/dev/pts/' "$RUN/Tavik.json" || fail "no Tavik.json naming the lines"

# Discovery of a fresh participant takes a few seconds at most on a busy machine.
peer --json --timeout 20000 request-telemetry || fail "request-telemetry exited $?"
grep -q '"topic":"Telemetry","source":"Vorhal_Node","dest":"Quenta_Node","type":"telemetry","length":40,"payload":"[0-9a-f]\{80\}"' "$RUN/peer.out" ||
    fail "no 40-octet telemetry reply"
grep -q "TX unit-telemetry 0xF0 len=50" "$RUN/sim.log" || fail "the reply did not come from the unit"

peer --json --timeout 20000 request-command || fail "request-command exited $?"
grep -q '"type":"command","length":5,"payload":"1801c02a00"' "$RUN/peer.out" || fail "uplinked telecommand not passed on"

stop_service
if peer --timeout 3000 request-telemetry; then fail "request-telemetry with no service exited 0"; fi
grep -q "tavik-peer: nobody listening: no reader of Telemetry for Vorhal_Node within 3000 ms, request_telemetry not sent (is tavik-service running?)" "$RUN/peer.err" ||
    fail "no clear line on a missing service"
stop_session
echo "PASS"
