#!/bin/sh
# Noise on both serial lines at their real speed: scomm-sim --pace at 115200
# baud flips each bit with the given probability (--bit-errors) while
# tavik-peer stream sends all four requests at full rate. For each rate:
#   - no command is executed from a packet the noise changed (the packet's
#     CRC-16 refuses what the frame's 8-bit sum let through);
#   - every reply the noise changed with its sync pair and length whole is
#     counted by the service as a checksum error (scommCheckErrCnt, sampled
#     every 2 s with SIGUSR1: the counters are one octet);
#   - the service stays up, and says only failures that happened.
# One row a rate: throughput, what the noise changed, what each side counted.
#   line_noise_test.sh SCOMM_SIM TAVIK_SERVICE TAVIK_PEER RATE:SECONDS...
# Run under rtps-isolate (a bus of its own).
set -u
SIM=$1
SERVICE=$2
PEER=$3
shift 3
SUPPORT="$(dirname "$0")/../../support/rig"
. "$SUPPORT/session.sh"
SHOW_ON_FAILURE="stream.err"

# The counters of the Link statistics lines, summed over the lines by their
# increments modulo 256: header, checksum and type errors.
counter_sums() {
    sed -n 's/.*Link statistics: .*scommHeaderErrCnt=\([0-9]*\) scommCheckErrCnt=\([0-9]*\) scommResIDErrCnt=\([0-9]*\).*/\1 \2 \3/p' "$1" |
        awk '{ for (i = 1; i <= 3; i++) { if (NR > 1) s[i] += ($i - p[i] + 256) % 256; else s[i] = $i; p[i] = $i } }
             END { printf "%d %d %d\n", s[1], s[2], s[3] }'
}
# A number in the simulator's STOP line, by the words after it.
stop_count() {
    grep "STOP on signal" "$RUN/sim.log" | sed -n "s/.*[^0-9]\([0-9][0-9]*\) $1.*/\1/p" | head -n 1
}

printf '%-7s %4s %7s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s\n' rate s "req/s" cmds exec refus nreq ngood \
    nexec nrepl badsum sync len unseen counted > "$RUN/table"
for run in "$@"; do
    rate=${run%%:*}
    seconds=${run#*:}
    start_session --pace --baud 115200 --bit-errors "$rate" --seed 7
    : > "$RUN/peer.err"
    (on_host "$PEER_HOST" "$PEER" --timeout 20000 stream --for "$seconds" --commands full --queries full \
        --uplinks full --downlinks full) > "$RUN/stream.out" 2> "$RUN/stream.err" &
    stream=$!
    EXTRA_PIDS=$stream
    while kill -0 "$stream" 2>/dev/null; do
        kill -USR1 "$SERVICE_PID"
        sleep 2
    done
    wait "$stream"
    EXTRA_PIDS=
    # The last reply may still be in the service's reply wait, which ends at
    # most 0.5 s after the unit's last octet (later on a loaded machine): the
    # final counters are those of two samples 0.6 s apart that agree.
    previous=
    for _ in $(seq 30); do
        lines=$(grep -c "Link statistics" "$RUN/service.out")
        kill -USR1 "$SERVICE_PID"
        wait_lines "$RUN/service.out" "Link statistics" $((lines + 1)) 50 || fail "no statistics line on SIGUSR1"
        latest=$(grep "Link statistics" "$RUN/service.out" | tail -n 1)
        [ "$latest" = "$previous" ] && break
        previous=$latest
        sleep 0.6
    done
    stop_session
    cat "$RUN/stream.err"
    requests=$(sed -n 's/.*: \([0-9]*\) sent,.*/\1/p' "$RUN/stream.err" | awk '{ s += $1 } END { print s + 0 }')
    commands=$(sed -n 's/.*stream: command: \([0-9]*\) sent,.*/\1/p' "$RUN/stream.err")
    executed=$(stop_count "commands executed")
    refused=$(stop_count "refused by the packet check")
    noisy_taken=$(stop_count "noisy requests taken with a good sum")
    noisy_executed=$(grep "STOP on signal" "$RUN/sim.log" | sed -n 's/.*good sum (\([0-9]*\) of them commands executed).*/\1/p')
    noisy_replies=$(stop_count "noisy replies")
    bad_sum=$(stop_count "with a bad sum")
    sync=$(stop_count "with the sync pair damaged")
    length=$(stop_count "with the length damaged")
    unseen=$(stop_count "still whole with a good sum")
    noisy_requests=$(grep -c "^ *[0-9.]* NOISE" "$RUN/sim.log")
    set -- $(counter_sums "$RUN/service.out")
    header=$1 check=$2 type=$3
    printf '%-7s %4s %7s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s\n' "$rate" "$seconds" \
        "$(awk -v r="$requests" -v s="$seconds" 'BEGIN { printf "%.0f", r / s }')" "$commands" "$executed" "$refused" \
        "$noisy_requests" "$noisy_taken" "$noisy_executed" "$noisy_replies" "$bad_sum" "$sync" "$length" "$unseen" \
        "$header/$check/$type" >> "$RUN/table"
    for f in sim.log service.out service.err stream.err; do
        mv "$RUN/$f" "$RUN/$rate.$f"
    done
    [ "${noisy_executed:-x}" = 0 ] || fail "$rate: $noisy_executed commands executed from packets the noise changed"
    grep -q "EXECUTED-CORRUPTED" "$RUN/$rate.sim.log" && fail "$rate: a changed command was executed"
    [ "$check" -ge "$bad_sum" ] || fail "$rate: $bad_sum replies with a bad sum, the service counted $check"
    grep -vE "^(Checksum error: calc=0x[0-9a-f]+ recv=0x[0-9a-f]+|Frame header not found|Unknown command ID: 0x[0-9a-f]+|Frame length too large: [0-9a-f]+|Command timeout \(100ms\)|Command execution failed|Multiple telemetry queries failed|Uplink command query timeout|Reply incomplete: .*|\([0-9]+ more lines .*not shown\))$" \
        "$RUN/$rate.service.err" > "$RUN/$rate.other" && { cat "$RUN/$rate.other"; fail "$rate: failure lines beyond the noise's"; }
    set --
done
echo
cat "$RUN/table"
echo "PASS"
