#!/bin/sh
# Faults between two hosts while the peer sends a numbered stream (tavik-peer
# stream: 50 device commands and 10 telemetry queries a second): the service
# and scomm-sim on one host, the peer on another (support/rig/netns.sh), the bus
# over UDPv4 with multicast discovery. Each scenario on a new session:
#   partition  the peer's host cut off for 10 s (nftables), then healed
#   lease      cut off for 30 s, longer than the participants' lease (20 s)
#   loss       30 % of the packets in and out of the peer's host dropped, 60 s
#   delay      the peer's link through a VDE hub and wirefilter: 50 ms +- 20 ms
#              each way, 60 s
# For each: every command the peer counted as acknowledged reached the unit
# exactly once (the simulator's log), none reached it twice, none that was
# not sent; the peer's counts add up (acknowledged, not acknowledged, not
# written); telemetry queries are answered again within RECOVERY_BOUND
# seconds of the heal; the service prints no failure line. One row a
# scenario: sent, acknowledged, at the unit, duplicates, time to recover,
# round trip median and 99th percentile during the fault.
#   net_faults_test.sh SCOMM_SIM TAVIK_SERVICE TAVIK_PEER UDP_PROFILE [SCENARIO...]
set -u

SIM=$1
SERVICE=$2
PEER=$3
UDP_PROFILE=$4
shift 4
SCENARIOS=${*:-partition lease loss delay}
SUPPORT="$(dirname "$0")/../../support/rig"
. "$SUPPORT/session.sh"
. "$SUPPORT/netns.sh"
# Queries are answered again this soon after the network is whole: the
# writers' heartbeat (50 ms) resends what waited; after a lost lease the
# participants find each other by their next announcement (every 3 s).
RECOVERY_BOUND=10

net_unit_and_peer "$UDP_PROFILE"
case " $SCENARIOS " in *" delay "*) net_delay_setup peer 50 20 ;; esac
SHOW_ON_FAILURE="stream.err"

now() { date +%s.%N; }

# scenario NAME FAULT_SECONDS AFTER_SECONDS APPLY HEAL
scenario() {
    name=$1
    span=$2
    after=$3
    start_session
    : > "$RUN/peer.err"
    # Queries open for longer than the fault are still paired with their reply.
    (on_host "$PEER_HOST" "$PEER" --timeout 60000 stream --for $((5 + span + after)) --commands 50 --queries 10 \
        --report "$RUN/report.json") > "$RUN/stream.out" 2> "$RUN/stream.err" &
    stream=$!
    EXTRA_PIDS="$stream"
    wait_for "$RUN/stream.err" "stream: sending" 600 || fail "$name: the stream did not begin"
    sleep 5
    fault_at=$(now)
    $4 peer
    sleep "$span"
    heal_at=$(now)
    $5 peer
    wait "$stream"
    stream_status=$?
    EXTRA_PIDS=
    kill -USR1 "$SERVICE_PID"
    wait_for "$RUN/service.out" "Link statistics" 50
    stop_session
    for f in sim.log service.out service.err stream.err report.json; do
        mv "$RUN/$f" "$RUN/$name.$f"
    done
    analyse "$name" "$fault_at" "$heal_at" "$stream_status"
}

# The unit's executed stream commands, by number: "cmd=54 4B NN NN NN NN".
executed_numbers() {
    sed -n 's/.*-> executed cmd=54 4B \([0-9A-F][0-9A-F]\) \([0-9A-F][0-9A-F]\) \([0-9A-F][0-9A-F]\) \([0-9A-F][0-9A-F]\) |.*/\1\2\3\4/p' "$1" |
        while read -r hex; do printf '%d\n' "0x$hex"; done
}
# The report's commands of a fate: their numbers.
with_fate() {
    grep "\"kind\":\"command\"" "$1" | grep "\"fate\":\"$2\"" | sed 's/.*"n":\([0-9]*\),.*/\1/'
}

analyse() {
    name=$1
    r="$RUN/$name.report.json"
    executed_numbers "$RUN/$name.sim.log" | sort > "$RUN/$name.unit"
    with_fate "$r" acknowledged | sort > "$RUN/$name.acknowledged"
    sent=$(grep -c '"kind":"command"' "$r")
    acknowledged=$(wc -l < "$RUN/$name.acknowledged")
    not_acknowledged=$(with_fate "$r" not-acknowledged | wc -l)
    not_written=$(with_fate "$r" not-sent | wc -l)
    unheard=$(with_fate "$r" unheard | wc -l)
    at_unit=$(sort -u "$RUN/$name.unit" | wc -l)
    duplicates=$(uniq -d "$RUN/$name.unit" | wc -l)
    missing=$(sort -u "$RUN/$name.unit" | comm -23 "$RUN/$name.acknowledged" - | wc -l)
    stray=$(sort -u "$RUN/$name.unit" | awk -v n="$sent" '$1 < 1 || $1 > n' | wc -l)
    # Queries: the first reply after the heal, round trips during the fault.
    grep '"kind":"telemetry-query"' "$r" | grep -v '"rtt_ms":null' |
        sed 's/.*"at":\([0-9.]*\),.*"rtt_ms":\([0-9.]*\)}/\1 \2/' > "$RUN/$name.queries"
    recover=$(awk -v h="$3" '{ t = $1 + $2 / 1000; if (t >= h && (!n++ || t < m)) m = t } END { if (n) printf "%.2f", m - h; else print "never" }' "$RUN/$name.queries")
    during=$(awk -v f="$2" -v h="$3" '$1 >= f && $1 < h { print $2 }' "$RUN/$name.queries" | sort -n |
        awk '{ v[NR] = $1 } END { p = int(NR * 0.99); if (p < 1) p = 1; if (NR) printf "%.1f %.1f", v[int((NR + 1) / 2)], v[p]; else print "- -" }')
    failures=$(wc -l < "$RUN/$name.service.err")
    printf '%-10s %5s %6s %6s %5s %6s %6s %5s %9s %8s %8s %7s\n' "$name" "$sent" "$acknowledged" \
        "$((not_acknowledged + unheard))" \
        "$not_written" "$at_unit" "$duplicates" "$missing" "$recover" $during "$failures" >> "$RUN/table"
    echo "$name: $(grep 'stream: command' "$RUN/$name.stream.err" | sed 's/.*stream: //')"
    echo "$name: $(grep 'stream: telemetry-query' "$RUN/$name.stream.err" | sed 's/.*stream: //')"
    [ "$missing" -eq 0 ] || fail "$name: $missing commands counted as acknowledged did not reach the unit"
    [ "$duplicates" -eq 0 ] || fail "$name: $duplicates commands reached the unit more than once"
    [ "$stray" -eq 0 ] || fail "$name: the unit executed $stray commands that were never sent"
    [ $((acknowledged + not_acknowledged + not_written + unheard)) -eq "$sent" ] ||
        fail "$name: the peer's counts do not add up"
    [ "$failures" -eq 0 ] || { cat "$RUN/$name.service.err"; fail "$name: the service printed failure lines"; }
    [ "$recover" != never ] && awk -v r="$recover" -v b="$RECOVERY_BOUND" 'BEGIN { exit !(r <= b) }' ||
        fail "$name: queries answered again only after $recover s (bound $RECOVERY_BOUND s)"
}

net_loss_30() { net_loss "$1" 30; }
printf '%-10s %5s %6s %6s %5s %6s %6s %5s %9s %8s %8s %7s\n' scenario sent acked "unack" unwrit "unit" dupl \
    lost "recover_s" "rtt_med" "rtt_p99" failure > "$RUN/table"
for s in $SCENARIOS; do
    case "$s" in
    partition) scenario partition 10 20 net_partition net_heal ;;
    lease) scenario lease 30 30 net_partition net_heal ;;
    loss) scenario loss 60 10 "net_loss_30" net_heal ;;
    delay) scenario delay 60 10 net_delay_on net_delay_off ;;
    *) fail "unknown scenario $s" ;;
    esac
done
echo
cat "$RUN/table"
echo "PASS"
