#!/bin/sh
# The secured bus (security/make-credentials) without multicast, on four
# hosts (support/rig/netns.sh): the unit with tavik-service, the peer, the two
# Discovery Servers, and an intruder without credentials on the same network
# that knows the addresses: a ground console (bus-console) that reads what
# it can and asks as itself, and a participant (bus-probe) that sends device
# commands as Quenta_Node. nftables drop all multicast.
#   fixed-peers.xml with credentials: the peer's four exchanges are served;
#     the intruder reads nothing and commands nothing.
#   discovery-client.xml with credentials:
#     Fast DDS 2.10 and later (Debian 13): the servers are secured too, each
#     with its own identity (make-credentials --servers). The same as with
#     fixed peers, through both servers; then the primary stopped: new peers
#     (each tavik-peer run is a new participant) are found through the
#     backup alone, and the intruder still reads and commands nothing.
#     Fast DDS 2.9 (Debian 12), servers without credentials: the intruder
#     reads nothing and commands nothing. 2.9 has no secure discovery
#     server (it came with 2.10): its clients learn of each other from the
#     servers but never authenticate each other, so the authenticated peer
#     is not served either (or Fast DDS aborts it on an assertion); this is
#     checked, so that the README's advice for 2.9 (fixed peers for a
#     secured bus without multicast) is revisited when it changes.
#   secured_test.sh SCOMM_SIM TAVIK_SERVICE TAVIK_PEER PROFILES_DIR MAKE_CREDENTIALS
#                   BUS_CONSOLE BUS_PROBE FASTDDS_VERSION
set -u

SIM=$1
SERVICE=$2
PEER=$3
PROFILES=$4
MAKE_CREDENTIALS=$5
CONSOLE=$6
PROBE=$7
FASTDDS_VERSION=$8
SUPPORT="$(dirname "$0")/../../support/rig"
. "$SUPPORT/session.sh"
. "$SUPPORT/netns.sh"

command -v fast-discovery-server > /dev/null || net_skip "no fast-discovery-server (package fastdds-tools)"
command -v openssl > /dev/null || net_skip "no openssl"
net_setup
net_host unit 10.231.0.1
net_host peer 10.231.0.2
net_host servers 10.231.0.3
net_host intruder 10.231.0.4
for h in unit peer servers intruder; do
    net_no_multicast $h
done
SERVICE_HOST="$NET-unit"
PEER_HOST="$NET-peer"
SHOW_ON_FAILURE="intruder.out intruder.err commander.out commander.err primary.out backup.out"

for f in fixed-peers.xml discovery-client.xml discovery-server.xml; do
    sed -e 's|>192\.0\.2\.[12]<|>10.231.0.3<|' \
        -e 's|>192\.0\.2\.10<|>10.231.0.1<|; s|>192\.0\.2\.20<|>10.231.0.2<|' "$PROFILES/$f" > "$RUN/$f"
done
case "$FASTDDS_VERSION" in
2.9 | 2.9.*) SECURE_SERVERS= ;;
*) SECURE_SERVERS=yes ;;
esac
"$MAKE_CREDENTIALS" --profile "$RUN/fixed-peers.xml" "$RUN/creds-fixed-peers.xml" 2 > /dev/null ||
    fail "make-credentials --profile fixed-peers.xml"
"$MAKE_CREDENTIALS" --profile "$RUN/discovery-client.xml" ${SECURE_SERVERS:+--servers "$RUN/discovery-server.xml"} \
    "$RUN/creds-discovery-client.xml" 2 > /dev/null || fail "make-credentials --profile discovery-client.xml"

# intruders PROFILE SECONDS: the console and the commander, plain PROFILE.
intruders() {
    (use_profiles "$RUN/$1" && on_host "$NET-intruder" "$CONSOLE" listen intruder 3000 \
        > "$RUN/intruder.out" 2> "$RUN/intruder.err") &
    INTRUDER_PID=$!
    (use_profiles "$RUN/$1" && on_host "$NET-intruder" "$PROBE" command "$2" \
        > "$RUN/commander.out" 2> "$RUN/commander.err") &
    COMMANDER_PID=$!
    EXTRA_PIDS="$EXTRA_PIDS $INTRUDER_PID $COMMANDER_PID"
}

# intruders_got_nothing WHAT: the intruders' time is over; nothing reached them
# or the unit, and the service never heard the console.
intruders_got_nothing() {
    wait "$COMMANDER_PID" || fail "$1: bus-probe command exited $?"
    kill -TERM "$INTRUDER_PID"
    wait "$INTRUDER_PID" || fail "$1: the intruding console exited $?"
    grep -q "^end received=0 mine=0$" "$RUN/intruder.out" || fail "$1: the intruder read: $(tail -n 1 "$RUN/intruder.out")"
    grep -q "cmd=0C 0D" "$RUN/sim.log" && fail "$1: the intruder's command reached the unit"
    grep -q 'sender "intruder"' "$RUN/service.err" && fail "$1: the service heard the intruder"
    echo "$1: the intruder read nothing, $(sed -n 's/sent=\([0-9]*\).*/\1/p' "$RUN/commander.out") commands reached nothing"
}

# ---- Secured, fixed unicast peers: the four exchanges.
use_profiles "$RUN/creds-fixed-peers.xml/service.xml"
start_session --uplink 1801C02A00
intruders fixed-peers.xml 10
use_profiles "$RUN/creds-fixed-peers.xml/peer.xml"
exchanges "secured fixed peers" 1801c02a00
echo "secured fixed peers: the four exchanges"
intruders_got_nothing "secured fixed peers"
stop_session

# ---- Secured clients of the Discovery Servers.
CREDS="$RUN/creds-discovery-client.xml"
if [ -n "$SECURE_SERVERS" ]; then
    # Both servers secured, each with its own identity.
    start_server primary "$CREDS/servers.xml"
    PRIMARY_PID=$SERVER_PID
    start_server backup "$CREDS/servers.xml"
    use_profiles "$CREDS/service.xml"
    start_session --uplink 1801C02A00 --uplink 1802C02B00
    intruders discovery-client.xml 10
    use_profiles "$CREDS/peer.xml"
    exchanges "secured discovery servers" 1801c02a00
    echo "secured discovery servers: the four exchanges through both servers"
    intruders_got_nothing "secured discovery servers"

    kill -TERM "$PRIMARY_PID"
    wait "$PRIMARY_PID"
    intruders discovery-client.xml 10
    exchanges "secured discovery servers, the primary stopped" 1802c02b00
    echo "secured discovery servers: the four exchanges through the backup alone"
    intruders_got_nothing "secured discovery servers, the primary stopped"
    stop_session
    echo "PASS"
    exit 0
fi

start_server primary "$RUN/discovery-server.xml"
start_server backup "$RUN/discovery-server.xml"
: > "$RUN/sim.log"
: > "$RUN/peer.out"
use_profiles "$CREDS/service.xml"
start_session --uplink 1801C02A00
intruders discovery-client.xml 8
use_profiles "$CREDS/peer.xml"
peer --json --timeout 10000 request-telemetry
status=$?
# Status 1: no reply; 134: Fast DDS aborted on an assertion in its security
# manager (protecting a message with no authenticated receiver).
[ "$status" -ne 0 ] || fail "Fast DDS $FASTDDS_VERSION: the authenticated peer was served through the servers: secure discovery servers work now, see the README"
echo "secured discovery server: Fast DDS $FASTDDS_VERSION, the authenticated peer is not served (status $status; no secure discovery server before 2.10)"
intruders_got_nothing "secured discovery server"
kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID"
status=$?
SERVICE_PID=
case "$status" in
0) ;;
134) echo "secured discovery server: Fast DDS $FASTDDS_VERSION aborted tavik-service at its stop (the same assertion)" ;;
*) fail "tavik-service exit status $status on SIGTERM" ;;
esac
stop_session
echo "PASS"
