#!/bin/sh
# Two hosts: tavik-service and scomm-sim on one, tavik-peer on another, on a
# network of network namespaces (support/rig/netns.sh, nothing leaves the
# machine). The bus runs over UDPv4 only (shared memory does not cross
# hosts), discovery by multicast. First the four exchanges, then 10 % of the
# packets coming into the peer's host dropped: reliable delivery still
# completes every request.
#   two_hosts_test.sh SCOMM_SIM TAVIK_SERVICE TAVIK_PEER UDP_PROFILE
set -u

SIM=$1
SERVICE=$2
PEER=$3
UDP_PROFILE=$4
SUPPORT="$(dirname "$0")/../../support/rig"
. "$SUPPORT/session.sh"
. "$SUPPORT/netns.sh"

net_unit_and_peer "$UDP_PROFILE"

start_session --uplink "18 01 C0 2A 00" --uplink "18 02 C0 2B 00"

# The four exchanges across the hosts.
peer --json --timeout 20000 request-telemetry || fail "request-telemetry exited $?"
grep -q '"type":"telemetry","length":40,' "$RUN/peer.out" || fail "no 40-octet telemetry reply"
peer --json --timeout 20000 request-command || fail "request-command exited $?"
grep -q '"type":"command","length":5,"payload":"1801c02a00"' "$RUN/peer.out" || fail "uplinked telecommand not passed on"
peer --json --timeout 20000 command 0A 0B 0C || fail "command exited $?"
peer --json --timeout 20000 telemetry --pattern || fail "telemetry exited $?"
wait_for "$RUN/sim.log" "RX command 0x1E .*cmd=0A 0B 0C" 50 || fail "the command did not reach the unit"
wait_for "$RUN/sim.log" "RX downlink" 50 || fail "the downlink frame did not reach the unit"

# 10 % loss on what comes into the peer's host (replies, and the
# acknowledgements of its requests). numgen draws 0..9 per packet.
command -v nft > /dev/null || net_skip "no nft (package nftables) for the loss run"
ip netns exec "$PEER_HOST" nft -f - <<NFT || fail "nft rules"
table inet loss {
    chain in {
        type filter hook input priority 0; policy accept;
        numgen random mod 10 0 counter drop
    }
}
NFT
before=$(grep -c "RX telemetry-query" "$RUN/sim.log")
: > "$RUN/peer.out"
peer --json --timeout 20000 --count 20 request-telemetry
status=$?
answered=$(grep -c '"type":"telemetry","length":40,' "$RUN/peer.out")
dropped=$(ip netns exec "$PEER_HOST" nft list table inet loss | sed -n 's/.*packets \([0-9]*\).*/\1/p')
after=$(grep -c "RX telemetry-query" "$RUN/sim.log")
echo "loss run: $answered of 20 answered, unit saw $((after - before)) queries, $dropped packets dropped, status $status"
# A first query whose reply is late or lost is asked again by the peer: one
# more query, and a reply more when it was only late.
[ "$status" -eq 0 ] && [ "$answered" -ge 20 ] || fail "with 10 % loss only $answered of 20 answered (status $status)"
grep -q "not available\|line lost" "$RUN/service.err" && fail "the service lost its lines"

stop_session
echo "PASS"
