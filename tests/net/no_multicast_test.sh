#!/bin/sh
# The bus without multicast, on three hosts (support/rig/netns.sh): the unit with
# tavik-service, the peer, and a host with the two Discovery Servers
# (fast-discovery-server, the program behind `fastdds discovery`). nftables
# drop every multicast packet on all three, so discovery must go without it.
# Each shipped profile with its example addresses replaced, as an operator
# edits them:
#   discovery-client.xml / discovery-server.xml: the four exchanges; then the
#     primary server stopped: a peer already on the bus goes on being served,
#     and new peers (each tavik-peer run is a new participant) are found
#     through the backup alone;
#   fixed-peers.xml: the four exchanges.
#   no_multicast_test.sh SCOMM_SIM TAVIK_SERVICE TAVIK_PEER PROFILES_DIR
set -u

SIM=$1
SERVICE=$2
PEER=$3
PROFILES=$4
SUPPORT="$(dirname "$0")/../../support/rig"
. "$SUPPORT/session.sh"
. "$SUPPORT/netns.sh"

command -v fast-discovery-server > /dev/null || net_skip "no fast-discovery-server (package fastdds-tools)"
net_setup
net_host unit 10.231.0.1
net_host peer 10.231.0.2
net_host servers 10.231.0.3
for h in unit peer servers; do
    net_no_multicast $h
done
SERVICE_HOST="$NET-unit"
PEER_HOST="$NET-peer"
SHOW_ON_FAILURE="primary.out backup.out stream.err"

# A shipped profile with this network's addresses for the examples: both
# servers on the servers' host (their ports differ), the computers of
# fixed-peers.xml as the unit's and the peer's hosts.
edited() {
    sed -e 's|>192\.0\.2\.1<|>10.231.0.3<|; s|>192\.0\.2\.2<|>10.231.0.3<|' \
        -e 's|>192\.0\.2\.10<|>10.231.0.1<|; s|>192\.0\.2\.20<|>10.231.0.2<|' "$PROFILES/$1" > "$RUN/$1"
    grep -q '>192\.0\.2\.' "$RUN/$1" && fail "example address left in $1"
}

# Replies the streaming peer has printed so far.
streamed() {
    grep -c '"type":"telemetry"' "$RUN/stream.out"
}

no_multicast_sent() {
    for h in unit peer servers; do
        n=$(net_multicast_sent $h)
        [ "$n" = 0 ] || fail "$h tried to send $n multicast packets with $1"
    done
}

UPLINKS='--uplink 1801C02A00 --uplink 1802C02B00'

# ---- Discovery Servers
edited discovery-server.xml
edited discovery-client.xml
start_server primary "$RUN/discovery-server.xml"
PRIMARY_PID=$SERVER_PID
start_server backup "$RUN/discovery-server.xml"
use_profiles "$RUN/discovery-client.xml"
start_session $UPLINKS
exchanges "discovery server" 1801c02a00
echo "discovery server: the four exchanges through both servers"

# A peer on the bus from before the primary stops: its requests go on being
# answered, each after the previous reply.
(on_host "$PEER_HOST" "$PEER" --json --timeout 20000 --count 1000000 request-telemetry \
    > "$RUN/stream.out" 2> "$RUN/stream.err") &
STREAM_PID=$!
EXTRA_PIDS="$EXTRA_PIDS $STREAM_PID"
wait_lines "$RUN/stream.out" '"type":"telemetry"' 20 200 || fail "the streaming peer got $(streamed) replies"
kill -TERM "$PRIMARY_PID"
wait "$PRIMARY_PID"
at_stop=$(streamed)
wait_lines "$RUN/stream.out" '"type":"telemetry"' $((at_stop + 100)) 200 ||
    fail "the peer on the bus was not served after the primary stopped ($(streamed) replies, $at_stop at the stop)"
kill -TERM "$STREAM_PID"
wait "$STREAM_PID"
echo "discovery server: $at_stop replies before the primary stopped, $(streamed) in all"

# New peers, found through the backup alone.
exchanges "discovery server, the backup alone" 1802c02b00
echo "discovery server: the four exchanges through the backup alone"
no_multicast_sent "the discovery servers"
stop_session

# ---- Fixed unicast peers
edited fixed-peers.xml
use_profiles "$RUN/fixed-peers.xml"
start_session $UPLINKS
exchanges "fixed peers" 1801c02a00
echo "fixed peers: the four exchanges"
no_multicast_sent "fixed peers"
stop_session
echo "PASS"
