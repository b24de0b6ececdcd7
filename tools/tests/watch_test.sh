#!/bin/sh
# tavik-peer watch through a real terminal (tmux) against scomm-sim and the
# real service: drawn in place, it counts the messages by type and direction,
# pairs request and reply, decodes the unit's telemetry as the simulator logs
# it, and shows the service's link statistics after each SIGUSR1; with
# --json, reading the journal from standard input, it streams the same.
#   watch_test.sh SCOMM_SIM TAVIK_SERVICE TAVIK_PEER
set -u
SIM=$1
SERVICE=$2
PEER=$3
. "$(dirname "$0")/../../support/rig/session.sh"
command -v tmux > /dev/null || { echo "SKIP: no tmux (package tmux)"; exit 77; }

# Enough uplinked telecommands for every request-command run below.
start_session $(i=1000; while [ $i -le 1250 ]; do echo "--uplink 1801C0$i"; i=$((i + 1)); done)
TMUX_SOCKET="$RUN/tmux.socket"
WATCH_PID=
tmux_cleanup() { tmux -S "$TMUX_SOCKET" kill-server 2> /dev/null; }
CLEANUP_HOOK=tmux_cleanup
SHOW_ON_FAILURE="pane pane.state watch.json watch.err"

tmux_() { tmux -S "$TMUX_SOCKET" "$@"; }
pane() {
    tmux_ display-message -p -t watch 'dead=#{pane_dead} status=#{pane_dead_status} signal=#{pane_dead_signal}' > "$RUN/pane.state"
    tmux_ capture-pane -p -t watch | tee "$RUN/pane"
}
# wait_pane PATTERN TENTHS: until the terminal shows a line matching PATTERN.
wait_pane() {
    pane_end=$(($(now_tenths) + $2))
    while ! pane | grep -q -- "$1"; do
        [ "$(now_tenths)" -gt "$pane_end" ] && return 1
        sleep 0.1
    done
    return 0
}
# until_seen PATTERN PEER_ARGS...: a new peer's first messages may go out
# before the watch has matched its writer (the bus keeps nothing for a late
# reader; on a loaded machine, under a sanitizer, the watch takes seconds to
# discover each new participant, longer than a peer that sends two messages
# lives), so each run sends for a while, and the exchange is repeated, a
# few times at most, until seen. (A slow watch may also keep a peer's
# message from being acknowledged in time: the peer's status is not the
# point here.)
until_seen() {
    pattern=$1
    shift
    n=0
    while :; do
        peer --timeout 10000 "$@"
        wait_pane "$pattern" 30 && return 0
        n=$((n + 1))
        [ "$n" -ge 8 ] && fail "the watch never showed \"$pattern\" after $n runs of tavik-peer $*"
    done
}

# The terminal: 132 columns, the view redrawn every 200 ms, the service's
# standard output as its journal. A shell around the watch keeps its exit
# status (tmux may be slow to reap a pane's process).
cat > "$RUN/launch" <<LAUNCH
sh -c 'echo \$\$ > "$RUN/watch.pid"; exec "$PEER" watch --interval 200 --follow "$RUN/service.out"'
echo "status \$?" > "$RUN/watch.ended"
LAUNCH
tmux_ -f /dev/null new-session -d -s watch -x 132 -y 60 \
    "exec env FASTRTPS_DEFAULT_PROFILES_FILE='${FASTRTPS_DEFAULT_PROFILES_FILE:-}' FASTDDS_DEFAULT_PROFILES_FILE='${FASTDDS_DEFAULT_PROFILES_FILE:-}' sh '$RUN/launch'" ||
    fail "tmux did not start"
tmux_ set-option -t watch remain-on-exit on > /dev/null
wait_for "$RUN/watch.pid" "^[0-9]" 100 || fail "the watch did not start"
WATCH_PID=$(cat "$RUN/watch.pid")
wait_pane "^tavik-peer watch: Command and Telemetry on the bus" 100 || fail "no view on the terminal"
wait_pane "^LINK STATISTICS  none yet" 10 || fail "no empty statistics section"

until_seen "^  Telemetry request_telemetry   to Vorhal_Node  .* [1-9][0-9]*$" --count 20 request-telemetry
wait_pane "^  Telemetry telemetry           from Vorhal_Node  .* [1-9][0-9]*$" 30 || fail "no telemetry reply counted"
wait_pane "^  request_telemetry -> telemetry  .* ms .* ms .* ms  *[1-9][0-9]*  *0$" 30 || fail "no round trip paired"
wait_pane "^UNIT TELEMETRY  [0-9.]* s old" 30 || fail "no unit telemetry"
pane | grep -q "status bits: carrier_lock bit_sync frame_sync" || fail "status bits not decoded"

# The decoded fields are those of the unit's last telemetry frame, as the
# simulator itself logs it (its decoder is the one the watch uses).
last=$(grep "TX unit-telemetry" "$RUN/sim.log" | tail -n 1)
rssi=$(echo "$last" | sed -n 's/.* rssi=\(-*[0-9]*\)dBm .*/\1/p')
doppler=$(echo "$last" | sed -n 's/.* doppler=\([-+][0-9]*\)Hz .*/\1/p')
volts=$(echo "$last" | sed -n 's/.* bus=\([0-9]*\)mV.*/\1/p')
view_end=$(($(now_tenths) + 30))
until pane | grep -q "RSSI  *$rssi dBm .*Doppler  *$doppler Hz .*bus voltage  *$volts mV"; do
    [ "$(now_tenths)" -gt "$view_end" ] && fail "the view does not show the last telemetry: rssi $rssi, doppler $doppler, bus $volts mV"
    sleep 0.1
    last=$(grep "TX unit-telemetry" "$RUN/sim.log" | tail -n 1)
    rssi=$(echo "$last" | sed -n 's/.* rssi=\(-*[0-9]*\)dBm .*/\1/p')
    doppler=$(echo "$last" | sed -n 's/.* doppler=\([-+][0-9]*\)Hz .*/\1/p')
    volts=$(echo "$last" | sed -n 's/.* bus=\([0-9]*\)mV.*/\1/p')
done

until_seen "^  Command   command             to Vorhal_Node  .* [1-9][0-9]*$" --count 40 command 0A 0B 0C
until_seen "^  request_command -> command  .* [1-9][0-9]*  *[0-9]*$" --count 30 request-command
wait_pane "^  Command   command             from Vorhal_Node  .* [1-9][0-9]*$" 30 || fail "no telecommand counted"

# The service's statistics after SIGUSR1, from its journal: the command
# count is what the unit saw.
commands=$(grep -c "RX command 0x1E" "$RUN/sim.log")
kill -USR1 "$SERVICE_PID"
wait_pane "^LINK STATISTICS  [0-9.]* s old, line 1 of the journal" 50 || fail "no statistics line shown"
pane | grep -q "^  sendCmderCnt=$commands sendCmderSuccessCnt=" || fail "sendCmderCnt is not $commands"
peer --timeout 10000 command 0D
wait_for "$RUN/sim.log" "RX command 0x1E .*cmd=0D" 100 || fail "command 0D did not reach the unit"
commands=$(grep -c "RX command 0x1E" "$RUN/sim.log")
kill -USR1 "$SERVICE_PID"
wait_pane "^LINK STATISTICS  [0-9.]* s old, line 2 of the journal" 50 || fail "the second statistics line not shown"
pane | grep -q "^  sendCmderCnt=$commands " || fail "sendCmderCnt is not $commands after the second SIGUSR1"

# In place: one view on the screen, nothing scrolled off (the alternate
# screen keeps no history).
[ "$(pane | grep -c '^tavik-peer watch:')" -eq 1 ] || fail "the view is not drawn in place"
[ "$(tmux_ display-message -p -t watch '#{history_size}')" -eq 0 ] || fail "lines scrolled into the history"

# --json, the journal on standard input: the same view as JSON lines.
mkfifo "$RUN/journal" || fail "mkfifo"
exec 3<> "$RUN/journal"
("$PEER" --json watch --interval 200 --follow - < "$RUN/journal" > "$RUN/watch.json" 2> "$RUN/watch.err") &
JSON_PID=$!
EXTRA_PIDS="$JSON_PID"
wait_for "$RUN/watch.json" '"link_statistics":null}$' 100 || fail "no JSON view"
# As above: a new watch and each new peer must discover each other before
# the peer's requests reach the watch, so each run sends for a while.
n=0
until grep -q '"request":"request_telemetry","reply":"telemetry","answered":[1-9]' "$RUN/watch.json"; do
    peer --timeout 10000 --count 20 request-telemetry
    n=$((n + 1))
    [ "$n" -ge 8 ] && fail "no round trip in the JSON view after $n runs of tavik-peer"
    sleep 0.5
done
grep -q '"topic":"Telemetry","type":"request_telemetry","direction":"to_service","per_second":[0-9.]*,"total":[1-9]' "$RUN/watch.json" ||
    fail "no request counted in the JSON view"
grep -q '"unit_telemetry":{"age_s":[0-9.]*,"uptime_s":[0-9]*,.*"rssi_dbm":-[0-9]*,.*"status_bits":\["carrier_lock"' "$RUN/watch.json" ||
    fail "no decoded telemetry in the JSON view"
grep "Link statistics:" "$RUN/service.out" | tail -n 1 >&3
wait_for "$RUN/watch.json" "\"link_statistics\":{\"lines\":1,\"age_s\":[0-9.]*,\"values\":{\"sendCmderCnt\":$commands," 50 ||
    fail "the journal line from standard input not in the JSON view"
exec 3>&-
kill -TERM "$JSON_PID"
wait "$JSON_PID" || fail "the JSON watch ended with status $?"
EXTRA_PIDS=

# SIGINT ends the watch with status 0 and the terminal as it was.
kill -INT "$WATCH_PID"
wait_for "$RUN/watch.ended" "^status" 100 || fail "the watch did not end on SIGINT"
grep -q "^status 0$" "$RUN/watch.ended" || fail "the watch ended with $(cat "$RUN/watch.ended")"
pane | grep -q "^tavik-peer watch:" && fail "the view was left on the terminal"
stop_session
echo "PASS"
