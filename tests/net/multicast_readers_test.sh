#!/bin/sh
# Readers by multicast on one LAN (support/rig/netns.sh): the unit with
# tavik-service on profiles/udp-only.xml (as a service of any release runs),
# the peer (tavik-peer) and three ground consoles (bus-console listen), each
# on a host of its own, on profiles/udp-multicast.xml. K telemetry queries:
#   - the peer gets K replies and every console receives each of them exactly
#     once;
#   - the service sends them to the group, once each, not once to each of
#     the four readers: at least K multicast datagrams from the unit's host,
#     fewer than K unicast ones (four readers by unicast would take 4K);
#   - the service goes on serving and ends in order (a Fast DDS writer, 2.9
#     and 3.1 alike, aborts at its first message to a group that its readers
#     announce beside a unicast locator: the profile announces the group
#     alone).
#   multicast_readers_test.sh SCOMM_SIM TAVIK_SERVICE TAVIK_PEER PROFILES_DIR BUS_CONSOLE
set -u

SIM=$1
SERVICE=$2
PEER=$3
PROFILES=$4
CONSOLE=$5
K=200
CONSOLES="1 2 3"
SUPPORT="$(dirname "$0")/../../support/rig"
. "$SUPPORT/session.sh"
. "$SUPPORT/netns.sh"

net_setup
net_host unit 10.231.0.1
net_host peer 10.231.0.2
for c in $CONSOLES; do
    net_host "c$c" "10.231.0.$((c + 2))"
done
SERVICE_HOST="$NET-unit"
PEER_HOST="$NET-peer"
SHOW_ON_FAILURE="c1.out c1.err c2.err c3.err"

use_profiles "$PROFILES/udp-only.xml"
start_session
use_profiles "$PROFILES/udp-multicast.xml"
CONSOLE_PIDS=
for c in $CONSOLES; do
    (on_host "$NET-c$c" "$CONSOLE" listen "console-$c" > "$RUN/c$c.out" 2> "$RUN/c$c.err") &
    CONSOLE_PIDS="$CONSOLE_PIDS $!"
done
EXTRA_PIDS="$EXTRA_PIDS $CONSOLE_PIDS"

# Telemetry replies a console received: total and distinct (each names the
# unit's frame count).
replies() {
    awk '$2 == "Telemetry" && $3 == "Quenta_Node" { n++; if (!($5 in seen)) { seen[$5] = 1; d++ } }
         END { print n + 0, d + 0 }' "$1"
}
# The unit's host: UDP datagrams sent, and of them multicast.
sent() {
    ip netns exec "$SERVICE_HOST" awk '
        $1 == "Udp:" && $2 ~ /^[0-9]/ { udp = $5 }
        $1 == "IpExt:" && $2 !~ /^[0-9]/ { for (i = 2; i <= NF; i++) if ($i == "OutMcastPkts") col = i }
        $1 == "IpExt:" && $2 ~ /^[0-9]/ { mc = $col }
        END { print udp, mc }' /proc/net/snmp /proc/net/netstat
}

# Until every console has a reply: one query a time (each tavik-peer run is
# a participant of its own).
end=$(($(now_tenths) + 300))
while :; do
    peer --json --timeout 5000 request-telemetry
    matched=0
    for c in $CONSOLES; do
        set -- $(replies "$RUN/c$c.out")
        [ "$1" -gt 0 ] && matched=$((matched + 1))
    done
    [ "$matched" -eq 3 ] && break
    [ "$(now_tenths)" -gt "$end" ] && fail "only $matched of 3 consoles received a reply within 30 s"
done

for c in $CONSOLES; do
    replies "$RUN/c$c.out" > "$RUN/c$c.before"
done
set -- $(sent)
udp0=$1 mc0=$2
peer --json --timeout 60000 --count $K request-telemetry || fail "request-telemetry --count $K exited $?"
set -- $(sent)
udp=$(($1 - udp0))
mc=$(($2 - mc0))
got=$(tail -n $K "$RUN/peer.out" | grep -c '"type":"telemetry"')
[ "$got" -eq $K ] || fail "the peer got $got of $K replies"
for c in $CONSOLES; do
    end=$(($(now_tenths) + 100))
    while :; do
        set -- $(cat "$RUN/c$c.before") $(replies "$RUN/c$c.out")
        total=$(($3 - $1)) distinct=$(($4 - $2))
        [ "$total" -ge $K ] && break
        [ "$(now_tenths)" -gt "$end" ] && break
        sleep 0.1
    done
    [ "$total" -eq $K ] && [ "$distinct" -eq $K ] ||
        fail "console-$c received $total replies ($distinct distinct) of the peer's $K"
done
[ "$mc" -ge $K ] || fail "the unit's host sent $mc multicast datagrams for $K replies"
[ $((udp - mc)) -lt $K ] || fail "the unit's host sent $((udp - mc)) unicast datagrams for $K replies to four readers"
stop_consoles
stop_session
echo "multicast readers: $K replies, each received once by the peer and 3 consoles;" \
     "the unit's host sent $mc multicast and $((udp - mc)) unicast datagrams"
echo "PASS"
