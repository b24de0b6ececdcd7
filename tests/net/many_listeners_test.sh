#!/bin/sh
# Many listeners: ground consoles (bus-console listen), each on a host of its
# own (support/rig/netns.sh), subscribed to what tavik-service publishes, with the
# peer (tavik-peer) among them; discovery through the two Discovery Servers
# of profiles/discovery-client.xml, multicast dropped everywhere. For each
# number of listeners N (the peer and N-1 consoles, started together):
#   - discovery: the time until every listener has received a publication of
#     the service (all matched), and each participant's own time;
#   - the peer's round trip (request_telemetry to its reply, back to back,
#     once every listener is matched and the peer's settling time is over);
#   - a peer started last, once all are matched: the time to its first reply;
#   - the service's CPU time over the round (% of one core) and its resident
#     memory with the round's listeners on the bus;
#   - then K request_command, a command and a downlink frame from the peer:
#     the unit sees each request exactly once, the peer gets the K
#     telecommands in order, every console receives every publication of
#     the service exactly once, nothing is addressed to a console, and the
#     service refuses each console's own requests.
#   many_listeners_test.sh SCOMM_SIM TAVIK_SERVICE TAVIK_PEER PROFILES_DIR BUS_CONSOLE [N...]
# N defaults to 1 5 20. PER_HOST=n puts n consoles on each host (for more
# participants than namespaces). Each round ends with a line "listeners N:
# ..." and one "row N|...|...", the fields of the crowd table (scripts/crowd).
set -u

SIM=$1
SERVICE=$2
PEER=$3
PROFILES=$4
CONSOLE=$5
shift 5
COUNTS=${*:-1 5 20}
PER_HOST=${PER_HOST:-1}
K=20
SUPPORT="$(dirname "$0")/../../support/rig"
. "$SUPPORT/session.sh"
. "$SUPPORT/netns.sh"

command -v fast-discovery-server > /dev/null || net_skip "no fast-discovery-server (package fastdds-tools)"
MAX=1
for n in $COUNTS; do
    [ "$n" -gt "$MAX" ] && MAX=$n
done
HOSTS=$(( (MAX - 1 + PER_HOST - 1) / PER_HOST ))

net_setup
net_host unit 10.231.0.1
net_host peer 10.231.0.2
net_host servers 10.231.0.3
h=1
while [ "$h" -le "$HOSTS" ]; do
    net_host "c$h" "10.231.$((1 + h / 250)).$((h % 250 + 1))"
    h=$((h + 1))
done
for h in unit peer servers; do
    net_no_multicast $h
done
h=1
while [ "$h" -le "$HOSTS" ]; do
    net_no_multicast "c$h"
    h=$((h + 1))
done
SERVICE_HOST="$NET-unit"
PEER_HOST="$NET-peer"
SHOW_ON_FAILURE="primary.out backup.out stream.err exact.err"

for f in discovery-client.xml discovery-server.xml; do
    sed -e 's|>192\.0\.2\.[12]<|>10.231.0.3<|' "$PROFILES/$f" > "$RUN/$f"
done
for s in primary backup; do
    (on_host "$NET-servers" env -u FASTRTPS_DEFAULT_PROFILES_FILE -u FASTDDS_DEFAULT_PROFILES_FILE \
        fast-discovery-server -x "$s@$RUN/discovery-server.xml" > "$RUN/$s.out" 2>&1) &
    EXTRA_PIDS="$EXTRA_PIDS $!"
    wait_for "$RUN/$s.out" "Server is running" 100 || fail "discovery server $s did not start"
done
use_profiles "$RUN/discovery-client.xml"

# Distinct telecommands for every round's request_command: 18 01 C0 and a
# 16-bit number.
rounds=0
for n in $COUNTS; do
    rounds=$((rounds + 1))
done
i=1
while [ "$i" -le $((rounds * K)) ]; do
    printf '1801C0%04X\n' "$i"
    i=$((i + 1))
done > "$RUN/uplinks"
start_session --uplink-file "$RUN/uplinks"
NEXT=1          # number of the next telecommand in the queue
REFUSED=0       # refusals the service printed so far

# refusals_seen: refusals printed, and those summed up by the line throttle.
refusals_seen() {
    awk '/^Request refused: sender "console-/ { n++ }
         /^\([0-9]+ more lines like "Request refused" in / { n += substr($1, 2) }
         END { print n + 0 }' "$RUN/service.err"
}

# matched_count FILE...: the listeners' outputs that hold a publication of
# the service. One awk for all of them (each left at its first publication):
# with a few hundred listeners a process per file and poll would cost the
# machine more than the listeners do.
matched_count() {
    awk '($2 ~ /^(Command|Telemetry)$/ && $3 == "Quenta_Node") || $2 ~ /^\{"topic"/ { n++; nextfile }
         END { print n + 0 }' "$@"
}

# times FILE: the start time and the first publication of a listener's output.
first_times() {
    awk '$1 == "start" { s = $2 } $2 ~ /^(Command|Telemetry)$/ && $3 == "Quenta_Node" { print s, $1; exit }
         $2 ~ /^\{"topic"/ { print s, $1; exit }' "$1"
}

# Listener outputs of this round.
outputs() {
    c=1
    while [ "$c" -lt "$N" ]; do
        echo "$RUN/c$c.out"
        c=$((c + 1))
    done
    echo "$RUN/stream.out"
}

# Median, 90th and 99th percentile (ms, 3 decimals) of the numbers (µs) on stdin.
stats() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) { print "- - -"; exit }
        printf "%.3f %.3f %.3f\n", v[int((NR + 1) / 2)] / 1000, v[int(NR * 0.9 + 0.999)] / 1000,
            v[int(NR * 0.99 + 0.999)] / 1000 }'
}

# service_cpu_ticks: user and system time of the service so far (clock ticks).
service_cpu_ticks() {
    awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$SERVICE_PID/stat"
}
TICKS=$(getconf CLK_TCK)

for N in $COUNTS; do
    round_start=$(now_tenths)
    round_ticks=$(service_cpu_ticks)
    : > "$RUN/stream.out"
    CONSOLE_PIDS=
    c=1
    while [ "$c" -lt "$N" ]; do
        h=$(( (c - 1) / PER_HOST + 1 ))
        (on_host "$NET-c$h" "$CONSOLE" listen "console-$c" > "$RUN/c$c.out" 2> "$RUN/c$c.err") &
        CONSOLE_PIDS="$CONSOLE_PIDS $!"
        c=$((c + 1))
    done
    (on_host "$PEER_HOST" "$CONSOLE" stamp "$PEER" --json --timeout 60000 --count 1000000 request-telemetry \
        > "$RUN/stream.out" 2> "$RUN/stream.err") &
    STREAM_PID=$!
    EXTRA_PIDS="$EXTRA_PIDS $CONSOLE_PIDS $STREAM_PID"

    # Discovery: until every listener has a publication.
    deadline=$((300 + N * 10))
    end=$(($(now_tenths) + deadline))
    while :; do
        # shellcheck disable=SC2046 # one file name a line, no spaces
        matched=$(matched_count $(outputs))
        [ "$matched" -eq "$N" ] && break
        [ "$(now_tenths)" -gt "$end" ] && fail "$N listeners: only $matched matched within $((deadline / 10)) s"
        sleep 0.2
    done
    for f in $(outputs); do
        first_times "$f"
    done > "$RUN/first"
    all_matched=$(awk 'NR == 1 || $1 < s { s = $1 } NR == 1 || $2 > m { m = $2 } END { printf "%.0f", (m - s) / 1000 }' "$RUN/first")
    own=$(awk '{ print $2 - $1 }' "$RUN/first" | stats)
    # Round trips from when the last listener matched and the peer's
    # settling time (3 s after it joined) is over: 200 of them.
    from=$(awk -v start="$(awk '$1 == "start" { print $2; exit }' "$RUN/stream.out")" \
        'NR == 1 || $2 > m { m = $2 } END { s = start + 3500000; printf "%.0f", (m > s ? m : s) }' "$RUN/first")
    end=$(($(now_tenths) + 600))
    while [ "$(awk -v from="$from" '$1 >= from && /"type":"telemetry"/' "$RUN/stream.out" | wc -l)" -le 200 ]; do
        kill -0 "$STREAM_PID" 2> /dev/null ||
            fail "$N listeners: the peer ended after $(grep -c '"type":"telemetry"' "$RUN/stream.out") replies; the unit answered $(grep -c 'TX unit-telemetry' "$RUN/sim.log") queries"
        [ "$(now_tenths)" -gt "$end" ] && fail "$N listeners: the peer got fewer than 200 replies in 60 s"
        sleep 0.1
    done
    kill -TERM "$STREAM_PID"
    wait "$STREAM_PID"
    rtt=$(awk -v from="$from" '$1 >= from && /"type":"telemetry"/ { if (p) print $1 - p; p = $1 }' "$RUN/stream.out" | stats)

    # Exactly once, to everyone.
    L0=$(wc -l < "$RUN/sim.log")
    (on_host "$PEER_HOST" "$CONSOLE" stamp "$PEER" --json --timeout 60000 --count $K request-command \
        > "$RUN/exact.out" 2> "$RUN/exact.err") || fail "$N listeners: request-command --count $K exited $?"
    peer --json --timeout 60000 command 0A 0B 0C || fail "$N listeners: command exited $?"
    peer --json --timeout 60000 telemetry --pattern || fail "$N listeners: telemetry exited $?"
    # Telemetry publications in the window too (the peer sends no query of
    # its own to find the service).
    peer --json --timeout 60000 --count 3 request-telemetry || fail "$N listeners: request-telemetry exited $?"
    expected=$(i=0; while [ "$i" -lt $K ]; do printf '1801c0%04x ' $((NEXT + i)); i=$((i + 1)); done)
    got=$(sed -n 's/.*"type":"command","length":5,"payload":"\([0-9a-f]*\)".*/\1/p' "$RUN/exact.out" | tr '\n' ' ')
    [ "$got" = "$expected" ] || fail "$N listeners: the peer got telecommands [$got], not [$expected]"
    # The peer started last: from its start to its first reply.
    late=$(awk '$1 == "start" { s = $2 } $2 ~ /^\{"topic"/ { printf "%.0f", ($1 - s) / 1000; exit }' "$RUN/exact.out")
    NEXT=$((NEXT + K))
    tail -n +$((L0 + 1)) "$RUN/sim.log" > "$RUN/window.log"
    queries=$(grep -c "RX uplink-query" "$RUN/window.log")
    commands=$(grep -c "RX command 0x1E .*cmd=0A 0B 0C" "$RUN/window.log")
    downlinks=$(grep -c "RX downlink" "$RUN/window.log")
    [ "$queries" -eq $K ] && [ "$commands" -eq 1 ] && [ "$downlinks" -eq 1 ] ||
        fail "$N listeners: the unit saw $queries uplink queries (not $K), $commands commands, $downlinks downlink frames (not 1)"
    # What the service published in that time: a telemetry reply for each
    # unit telemetry (known by its frame count), each telecommand.
    awk '/TX unit-telemetry/ { for (i = 1; i <= NF; i++) if ($i ~ /^rx=/) print "T" substr($i, 4) }
         /TX uplinked-command .*telecommand of/ { h = ""; for (i = NF - 5; i < NF; i++) h = h tolower($i); print "C" h }' \
        "$RUN/window.log" | sort > "$RUN/published"
    published=$(wc -l < "$RUN/published")
    [ "$published" -ge $((K + 3)) ] || fail "$N listeners: only $published publications seen at the unit"
    c=1
    while [ "$c" -lt "$N" ]; do
        f="$RUN/c$c.out"
        end=$(($(now_tenths) + 100))
        # Received: each publication of the window exactly once.
        while :; do
            bad=$(awk '
                function hex(s,  i, v) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return v }
                FNR == NR { want[$1] = 1; next }
                $3 == "Quenta_Node" && $2 == "Telemetry" && $4 == "telemetry" { k = "T" hex(substr($5, 9, 4)); if (k in want) n[k]++ }
                $3 == "Quenta_Node" && $2 == "Command" && $4 == "command" { k = "C" $5; if (k in want) n[k]++ }
                END { for (k in want) if (n[k] != 1) { printf "%s x%d ", k, n[k]; bad++ } }' "$RUN/published" "$f")
            [ -z "$bad" ] && break
            [ "$(now_tenths)" -gt "$end" ] && fail "$N listeners: console-$c did not receive each publication once: $bad"
            sleep 0.1
        done
        c=$((c + 1))
    done
    REFUSED=$((REFUSED + 2 * (N - 1)))
    # The service prints ten lines of a kind in ten seconds, then sums up
    # the rest: count both.
    end=$(($(now_tenths) + 300))
    while [ "$(refusals_seen)" -lt "$REFUSED" ]; do
        [ "$(now_tenths)" -gt "$end" ] && fail "$N listeners: $(refusals_seen) refusals, not $REFUSED"
        sleep 0.1
    done
    # The service's cost of the round, with its listeners still on the bus.
    cpu=$(awk -v t="$(service_cpu_ticks)" -v t0="$round_ticks" -v hz="$TICKS" -v d="$(($(now_tenths) - round_start))" \
        'BEGIN { printf "%.1f", (d > 0 ? 100 * (t - t0) / hz / (d / 10) : 0) }')
    rss=$(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$SERVICE_PID/status")
    stop_consoles
    set -- $own
    own_median=$1 own_max=$2
    set -- $rtt
    echo "listeners $N: all matched in $all_matched ms (each participant: median $own_median ms, 90 % within $own_max ms);" \
         "a peer started last: first reply after $late ms; peer round trip median $1 ms, 90 % within $2 ms," \
         "99 % within $3 ms; service CPU $cpu % of a core over the round, resident $rss MiB;" \
         "$K requests each served once, $published publications each received once by every console"
    echo "row $N|$all_matched|$late|$1|$3|$cpu|$rss|$K requests once, $published publications once to each of $((N - 1)) consoles"
done
stop_session
echo "PASS"
