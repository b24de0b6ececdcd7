#!/bin/sh
# Two hosts: tavik-service and scomm-sim in one network namespace, tavik-peer
# in another, joined by a veth pair (10.231.0.1/30 and .2/30, nothing leaves
# the machine). The bus runs over UDPv4 only (shared memory does not cross
# namespaces). First the four exchanges, then 10 % of the packets coming into
# the peer's namespace dropped: reliable delivery still completes every
# request.
#   two_hosts_test.sh SCOMM_SIM TAVIK_SERVICE TAVIK_PEER UDP_PROFILE
set -u

SIM=$1
SERVICE=$2
PEER=$3
UDP_PROFILE=$4
SKIP=77

tag=tf$$
ns_unit=${tag}u
ns_peer=${tag}p
dir=$(mktemp -d /tmp/tavik-two-hosts-XXXXXX)
sim_pid=
service_pid=

cleanup() {
    for pid in $service_pid $sim_pid; do
        kill -KILL "$pid" 2>/dev/null
    done
    ip netns del "$ns_unit" 2>/dev/null
    ip netns del "$ns_peer" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
    echo "FAIL: $*"
    for f in sim.log service.out service.err peer.out peer.err; do
        [ -s "$dir/$f" ] && { echo "--- $f"; tail -n 40 "$dir/$f"; }
    done
    exit 1
}

skip() {
    echo "SKIP: $*"
    exit $SKIP
}

wait_for() {
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ "$i" -gt "$3" ] && return 1
        sleep 0.1
    done
}

[ "$(id -u)" -eq 0 ] || skip "needs root for ip netns"
command -v ip > /dev/null || skip "no ip command (iproute2)"
ip netns add "$ns_unit" 2> /dev/null || skip "ip netns add not allowed here"
ip netns add "$ns_peer" || fail "second namespace"
ip link add "${tag}a" netns "$ns_unit" type veth peer name "${tag}b" netns "$ns_peer" ||
    skip "veth pairs not allowed here"
ip -n "$ns_unit" addr add 10.231.0.1/30 dev "${tag}a"
ip -n "$ns_peer" addr add 10.231.0.2/30 dev "${tag}b"
for ns_dev in "$ns_unit ${tag}a" "$ns_peer ${tag}b"; do
    set -- $ns_dev
    ip -n "$1" link set dev lo up
    # Discovery goes by multicast (239.255.0.1): route it over the veth.
    ip -n "$1" link set dev "$2" multicast on up
    ip -n "$1" route add 224.0.0.0/4 dev "$2"
done

# UDPv4 only, with the interface whitelist left open; a port base of its own
# is not needed: the namespaces see no other participant.
cp "$UDP_PROFILE" "$dir/profiles.xml"
export FASTRTPS_DEFAULT_PROFILES_FILE="$dir/profiles.xml"

cd "$dir" || exit 1
ip netns exec "$ns_unit" "$SIM" --log sim.log --uplink "18 01 C0 2A 00" --uplink "18 02 C0 2B 00" > sim.out 2>&1 &
sim_pid=$!
wait_for sim.out "scomm-sim: ready" 100 || fail "scomm-sim did not get ready"
ip netns exec "$ns_unit" "$SERVICE" > service.out 2> service.err &
service_pid=$!
wait_for service.out "S_COMM UART initialized" 100 || fail "tavik-service did not open the lines"

peer() {
    ip netns exec "$ns_peer" "$PEER" --json --timeout 20000 "$@" > peer.out 2> peer.err
}

# The four exchanges across the hosts.
peer request-telemetry || fail "request-telemetry exited $?"
grep -q '"type":"telemetry","length":40,' peer.out || fail "no 40-octet telemetry reply"
peer request-command || fail "request-command exited $?"
grep -q '"type":"command","length":5,"payload":"1801c02a00"' peer.out || fail "uplinked telecommand not passed on"
peer command 0A 0B 0C || fail "command exited $?"
peer telemetry --pattern || fail "telemetry exited $?"
wait_for sim.log "RX command 0x1E .*cmd=0A 0B 0C" 50 || fail "the command did not reach the unit"
wait_for sim.log "RX downlink" 50 || fail "the downlink frame did not reach the unit"

# 10 % loss on what comes into the peer's host (replies, and the
# acknowledgements of its requests). numgen draws 0..9 per packet.
command -v nft > /dev/null || skip "no nft (package nftables) for the loss run"
ip netns exec "$ns_peer" nft -f - <<NFT || fail "nft rules"
table inet loss {
    chain in {
        type filter hook input priority 0; policy accept;
        numgen random mod 10 0 counter drop
    }
}
NFT
before=$(grep -c "RX telemetry-query" sim.log)
peer --count 20 request-telemetry
status=$?
answered=$(grep -c '"type":"telemetry","length":40,' peer.out)
dropped=$(ip netns exec "$ns_peer" nft list ruleset | sed -n 's/.*packets \([0-9]*\).*/\1/p')
after=$(grep -c "RX telemetry-query" sim.log)
echo "loss run: $answered of 20 answered, unit saw $((after - before)) queries, $dropped packets dropped, status $status"
[ "$status" -eq 0 ] && [ "$answered" -eq 20 ] || fail "with 10 % loss only $answered of 20 answered (status $status)"
grep -q "not available\|line lost" service.err && fail "the service lost its lines"

kill -TERM "$service_pid"
wait "$service_pid"
status=$?
service_pid=
[ "$status" -eq 0 ] || fail "tavik-service exited $status on SIGTERM"
echo "PASS"
