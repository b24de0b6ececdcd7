#!/bin/bash
# One variant of scripts/soak, in DIR, on the bus its caller gave it
# (rtps-isolate): scomm-sim, tavik-service on its lines, tavik-peer stream
# at the full rate of all four requests for SECONDS, and with VARIANT
# "console" a tavik-peer echo that joins the bus and leaves it every second.
# Samples the service every 10 s into DIR/samples (seconds, resident MiB,
# descriptors, threads, CPU % of one core over the interval) and ends with
#   soak-result REQUESTS RATE RSS_MIB GROWTH_KIB DESCRIPTORS THREADS CPU pass|fail
#
#   soak_run.sh BUILD DIR SECONDS VARIANT
set -u
build=$1
dir=$2
seconds=$3
variant=$4
cd "$dir" || exit 1
SIM_PID=
SERVICE_PID=
STREAM_PID=
CONSOLE_PID=
cleanup() {
    for p in $CONSOLE_PID $STREAM_PID $SERVICE_PID $SIM_PID; do
        kill -KILL "$p" 2>/dev/null
    done
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    echo "soak-result - - - - - - - fail"
    exit 1
}
# Tenths of a second since boot: never steps.
now_tenths() { awk '{ printf "%d", $1 * 10 }' /proc/uptime; }

"$build/tools/scomm-sim" --quiet >sim.out 2>&1 &
SIM_PID=$!
until grep -q "scomm-sim: ready" sim.out 2>/dev/null; do
    kill -0 "$SIM_PID" 2>/dev/null || fail "scomm-sim did not start: $(cat sim.out)"
    sleep 0.1
done
"$build/tavik-service" >service.out 2>service.err &
SERVICE_PID=$!
until grep -q "S_COMM UART initialized" service.out 2>/dev/null; do
    kill -0 "$SERVICE_PID" 2>/dev/null || fail "tavik-service did not start"
    sleep 0.1
done
"$build/tools/tavik-peer" --timeout 20000 stream --for "$seconds" --commands full --queries full \
    --uplinks full --downlinks full >stream.out 2>stream.err &
STREAM_PID=$!
until grep -q "stream: sending" stream.err 2>/dev/null; do
    kill -0 "$STREAM_PID" 2>/dev/null || fail "the stream did not start: $(cat stream.err)"
    sleep 0.1
done

# A ground console: joins, listens to the replies for a second, leaves.
if [ "$variant" = console ]; then
    (
        while kill -0 "$STREAM_PID" 2>/dev/null; do
            "$build/tools/tavik-peer" echo >/dev/null 2>>console.err &
            pid=$!
            sleep 1
            kill -TERM "$pid" 2>/dev/null
            wait "$pid"
            echo "$?" >>console.status
        done
    ) &
    CONSOLE_PID=$!
fi

# The samples: every 10 s on an absolute schedule.
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$SERVICE_PID/stat"; }
sample() { # seconds since start, CPU ticks at the sample before
    rss=$(awk '/^VmRSS:/ { printf "%.3f", $2 / 1024 }' "/proc/$SERVICE_PID/status")
    threads=$(awk '/^Threads:/ { print $2 }' "/proc/$SERVICE_PID/status")
    fds=$(ls "/proc/$SERVICE_PID/fd" | wc -l)
    cpu=$(cpu_ticks)
    awk -v t="$1" -v r="$rss" -v f="$fds" -v n="$threads" -v c="$cpu" -v p="$2" -v k="$ticks" \
        'BEGIN { printf "%d %s %d %d %.1f\n", t, r, f, n, (t > 0 ? (c - p) * 100 / k / 10 : 0) }'
    last_cpu=$cpu
}
start=$(now_tenths)
last_cpu=$(cpu_ticks)
: >samples
i=0
while kill -0 "$STREAM_PID" 2>/dev/null; do
    kill -0 "$SERVICE_PID" 2>/dev/null || fail "tavik-service ended during the soak"
    sample $((i * 10)) "$last_cpu" >>samples
    i=$((i + 1))
    while [ "$(now_tenths)" -lt $((start + i * 100)) ] && kill -0 "$STREAM_PID" 2>/dev/null; do
        sleep 0.2
    done
done
wait "$STREAM_PID"
stream_status=$?
STREAM_PID=
if [ -n "$CONSOLE_PID" ]; then
    wait "$CONSOLE_PID"
    CONSOLE_PID=
fi
kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID"
service_status=$?
SERVICE_PID=
kill -TERM "$SIM_PID"
wait "$SIM_PID"
SIM_PID=

cat stream.err
verdict=pass
[ "$stream_status" -eq 0 ] || { echo "check: the stream ended with status $stream_status"; verdict=fail; }
[ "$service_status" -eq 0 ] || { echo "check: tavik-service ended with status $service_status"; verdict=fail; }
if [ -s service.err ]; then
    echo "check: failure lines of the service:"
    sort service.err | uniq -c | sort -rn | head -n 20
    verdict=fail
fi
if [ -s console.status ] && grep -qv '^0$' console.status; then
    echo "check: a console ended with another status than 0: $(sort console.status | uniq -c | tr '\n' ' ')"
    verdict=fail
fi
[ "$(wc -l <samples)" -ge 8 ] || { echo "check: too few samples"; verdict=fail; }
# After the first minute: growth of resident memory, descriptors and threads.
read -r growth fds threads cpu rss <<EOF2
$(awk '$1 >= 60 { if (!n++) { base = $2; fmin = fmax = $3; tmin = tmax = $4 }
        if ($2 - base > g) g = $2 - base
        if ($3 < fmin) fmin = $3; if ($3 > fmax) fmax = $3
        if ($4 < tmin) tmin = $4; if ($4 > tmax) tmax = $4
        cpu += $5; last = $2 }
      END { printf "%d %s %s %.1f %.1f\n", g * 1024, (fmin == fmax ? fmin : fmin ".." fmax),
            (tmin == tmax ? tmin : tmin ".." tmax), (n ? cpu / n : 0), last }' samples)
EOF2
[ "$growth" -le 1024 ] || { echo "check: resident memory grew by $growth KiB after the first minute"; verdict=fail; }
case "$fds$threads" in *..*) echo "check: descriptors $fds, threads $threads after the first minute"; verdict=fail ;; esac
requests=$(sed -n 's/.*: \([0-9]*\) sent,.*/\1/p' stream.err | awk '{ s += $1 } END { print s + 0 }')
rate=$(awk -v r="$requests" -v s="$seconds" 'BEGIN { printf "%.0f", r / s }')
echo "soak-result $requests $rate $rss $growth $fds $threads $cpu $verdict"
[ "$verdict" = pass ]
