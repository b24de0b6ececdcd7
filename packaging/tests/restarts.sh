#!/bin/sh
# Restarts under load in a real Debian root (this machine's release) with systemd booted
# (booted_root.sh): the installed service, as its unit runs it, on the
# installed simulator's lines at 9600 baud, paced, with --cut-on-close, the
# bus over UDP on the root's loopback; a tavik-peer stream floods it with
# device commands (and asks for telemetry and sends downlink frames now and
# then) while the service is killed (SIGKILL) every 10 s for 5 minutes.
# Checks: systemd restarts it after every kill; each time it serves again
# (the unit gets a request from it) within SERVE_BOUND seconds of the kill;
# the unit executes no command twice and none that was not sent; frames cut
# by a kill are discarded (the simulator's count) and execute nothing; and
# prints what the peer counted against what the unit got: acknowledged
# commands that never reached the unit are what a kill takes with it (taken
# by the service's reader, not yet on the line).
#
#   packaging/tests/restarts.sh [PACKAGE_DIR]
#
# Run by hand as root (about 7 minutes: the packages, the root, then 5
# minutes of kills). KILLS (default 30) and EVERY (default 10 s) change the
# run; LEASE=S gives the service and the peer a participant lease of S
# seconds (announced every S/3) instead of Fast DDS's 20 s; TAVIK_LIFECYCLE_KEEP=1
# keeps its folder.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
PKG=${1:-}
KILLS=${KILLS:-30}
LEASE=${LEASE:-}
EVERY=${EVERY:-10}
JOBS=${JOBS:-4}
export JOBS
# The unit restarts 5 s after a death (RestartSec=5); the service is up in
# well under a second; its peer finds the new participant by its first
# announcements and matched readers within a few more seconds.
SERVE_BOUND=15

[ "$(id -u)" -eq 0 ] || { echo "SKIP: run as root"; exit 77; }
for tool in mmdebstrap systemd-nspawn nsenter ip; do
    command -v "$tool" > /dev/null || { echo "SKIP: no $tool (scripts/setup)"; exit 77; }
done
WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/tavik-restarts-XXXXXX")
. "$HERE/booted_root.sh"

step "packages and the Debian $DEBIAN_RELEASE root"
root_start
if [ -z "$PKG" ]; then
    PKG="$WORK/pkgs"
    bounded 1800 "$SRC/packaging/build-packages.sh" "$SRC" "$WORK/build" "$PKG" > "$WORK/build.log" 2>&1 ||
        { tail -n 40 "$WORK/build.log"; fail "building the packages"; }
fi
PKG=$(cd "$PKG" && pwd)
root_unpack

step "the packages installed with their dependencies from Debian"
bounded 1200 systemd-nspawn -q -D "$ROOT" --register=no --keep-unit --pipe --bind-ro="$PKG:/mnt/pkgs" sh -c \
    'apt-get update -qq && apt-get install -y -qq --no-install-recommends /mnt/pkgs/tavik-service_*.deb \
        /mnt/pkgs/tavik-tools_*.deb /mnt/pkgs/libkrellix1_*.deb' > "$WORK/install.log" 2>&1 < /dev/null ||
    { tail -n 40 "$WORK/install.log"; fail "installing the packages"; }

step "booting systemd; the service at 9600 baud on the simulator's lines, the bus on loopback"
root_boot
# Fast DDS finds the participants by multicast: the root's loopback takes it.
nsenter -t "$LEADER" -n sh -c 'ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo' ||
    fail "multicast on the root's loopback"
cat > "$WORK/Tavik.json" << 'JSON'
{
  "telecontrol_port": "/run/tavik-sim/telecontrol",
  "telemetry_port": "/run/tavik-sim/telemetry",
  "baudrate": 9600
}
JSON
in_root sh -c 'cat > /etc/tavik-service/Tavik.json' < "$WORK/Tavik.json" || fail "Tavik.json"
in_root sh -c "mkdir -p /run/systemd/system/tavik-service.service.d &&
    printf '[Service]\nDeviceAllow=char-pts rw\n' > /run/systemd/system/tavik-service.service.d/pts.conf" ||
    fail "the run-time drop-in"
PEER_ENV=
if [ -n "$LEASE" ]; then
    # A killed participant is taken for gone when its lease runs out: until
    # then the peer's writers keep its readers matched.
    in_root sh -c "cat > /etc/tavik-service/lease.xml" << XML || fail "the lease profile"
<?xml version="1.0" encoding="UTF-8" ?>
<dds xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <profiles>
    <participant profile_name="lease" is_default_profile="true">
      <rtps>
        <builtin>
          <discovery_config>
            <leaseDuration><sec>$LEASE</sec></leaseDuration>
            <leaseAnnouncement><sec>$((LEASE * 1000 / 3 / 1000))</sec><nanosec>$((LEASE * 1000 / 3 % 1000 * 1000000))</nanosec></leaseAnnouncement>
          </discovery_config>
        </builtin>
      </rtps>
    </participant>
  </profiles>
</dds>
XML
    in_root sh -c "printf '[Service]\nEnvironment=FASTDDS_DEFAULT_PROFILES_FILE=/etc/tavik-service/lease.xml FASTRTPS_DEFAULT_PROFILES_FILE=/etc/tavik-service/lease.xml\n' \
        > /run/systemd/system/tavik-service.service.d/lease.conf" || fail "the lease drop-in"
    PEER_ENV="FASTDDS_DEFAULT_PROFILES_FILE=/etc/tavik-service/lease.xml FASTRTPS_DEFAULT_PROFILES_FILE=/etc/tavik-service/lease.xml"
fi
in_root systemctl daemon-reload || fail "systemctl daemon-reload"
# Its folder is kept after it stops: its log and the stream's report are read then.
in_root systemd-run -q --unit=scomm-sim --uid=tavik -p RuntimeDirectory=tavik-sim -p RuntimeDirectoryPreserve=yes \
    -p WorkingDirectory=/run/tavik-sim \
    /usr/bin/scomm-sim --no-config --baud 9600 --pace --cut-on-close --log /run/tavik-sim/sim.log \
    --telemetry-link /run/tavik-sim/telemetry --telecontrol-link /run/tavik-sim/telecontrol || fail "starting scomm-sim"
until_true 100 in_root test -L /run/tavik-sim/telecontrol || fail "scomm-sim did not make its lines"
in_root systemctl enable --now tavik-service > /dev/null 2>&1 || fail "systemctl enable --now tavik-service"

# Times on the monotonic clock, which the root shares (seconds since boot):
# the simulator's log counts seconds from its start.
uptime_now() { awk '{ print $1 }' /proc/uptime; }
SIM_START=$(in_root systemctl show -p ExecMainStartTimestampMonotonic --value scomm-sim | awk '{ printf "%.3f", $1 / 1e6 }')

step "a flood for $((KILLS * EVERY)) s, the service killed every $EVERY s"
STREAM_FOR=$((KILLS * EVERY + 20))
# A query not answered within 8 s counts as unanswered (one sent to a killed
# service is never answered, and must not take a later reply).
in_root_for $((STREAM_FOR + 120)) runuser -u tavik -- env $PEER_ENV tavik-peer --timeout 8000 stream --for "$STREAM_FOR" --commands full --queries 2 \
    --downlinks 1 --report /run/tavik-sim/report.json > "$WORK/stream.out" 2> "$WORK/stream.err" &
STREAM=$!
until_true 600 grep -q "stream: sending" "$WORK/stream.err" || { cat "$WORK/stream.err"; fail "the stream did not begin"; }
sleep 5
: > "$WORK/kills"
k=0
while [ "$k" -lt "$KILLS" ]; do
    before=$(in_root systemctl show -p NRestarts --value tavik-service)
    pid=$(in_root systemctl show -p MainPID --value tavik-service)
    [ "$pid" != 0 ] || fail "kill $((k + 1)): the service is not running (restarts $before)"
    at=$(uptime_now)
    in_root sh -c "kill -KILL $pid" || fail "kill -KILL $pid"
    until_true 150 sh -c "[ \"\$(nsenter -t $LEADER -a systemctl show -p NRestarts --value tavik-service)\" -gt $before ] &&
        [ \"\$(nsenter -t $LEADER -a systemctl show -p SubState --value tavik-service)\" = running ]" ||
        fail "kill $((k + 1)): not restarted: $(in_root systemctl show -p NRestarts,SubState,Result tavik-service)"
    up=$(uptime_now)
    echo "$at $up" >> "$WORK/kills"
    k=$((k + 1))
    sleep_until=$(awk -v a="$at" -v e="$EVERY" 'BEGIN { printf "%.3f", a + e }')
    while [ "$(uptime_now | awk -v s="$sleep_until" '{ print ($1 < s) }')" = 1 ]; do sleep 0.2; done
done
wait "$STREAM"
echo "stream exit status $?"
in_root systemctl stop scomm-sim || fail "stopping scomm-sim"
until_true 50 in_root grep -q "STOP on signal" /run/tavik-sim/sim.log || true
in_root cat /run/tavik-sim/sim.log > "$WORK/sim.log"
in_root cat /run/tavik-sim/report.json > "$WORK/report.json"
# The service's own lines (not systemd's about the unit).
in_root journalctl --no-pager -o cat -u tavik-service _COMM=tavik-service > "$WORK/journal"
restarts=$(in_root systemctl show -p NRestarts --value tavik-service)

step "what the unit got"
cat "$WORK/stream.err"
# Each kill: the first request the unit took after the restart.
awk -v s="$SIM_START" '/ RX (command|telemetry-query|downlink-telemetry) 0x/ { print s + $1 }' "$WORK/sim.log" > "$WORK/rx.times"
awk 'NR == FNR { rx[++n] = $1; next }
     { kill = $1; up = $2; j = 1; while (j <= n && rx[j] <= up) j++
       served = (j <= n) ? rx[j] - kill : -1
       printf "%.2f %.2f\n", up - kill, served }' "$WORK/rx.times" "$WORK/kills" > "$WORK/per-kill"
restart_max=$(awk '{ if ($1 > m) m = $1 } END { printf "%.2f", m }' "$WORK/per-kill")
serve_max=$(awk '$2 < 0 { never = 1 } { if ($2 > m) m = $2 } END { if (never) print "never"; else printf "%.2f", m }' "$WORK/per-kill")
serve_median=$(sort -n -k2 "$WORK/per-kill" | awk '{ v[NR] = $2 } END { printf "%.2f", v[int((NR + 1) / 2)] }')

sed -n 's/.*-> executed cmd=54 4B \([0-9A-F][0-9A-F]\) \([0-9A-F][0-9A-F]\) \([0-9A-F][0-9A-F]\) \([0-9A-F][0-9A-F]\) |.*/\1\2\3\4/p' "$WORK/sim.log" |
    while read -r hex; do printf '%d\n' "0x$hex"; done | sort > "$WORK/unit"
grep '"kind":"command"' "$WORK/report.json" | grep '"fate":"acknowledged"' | sed 's/.*"n":\([0-9]*\),.*/\1/' | sort > "$WORK/acknowledged"
sent=$(grep -c '"kind":"command"' "$WORK/report.json")
acknowledged=$(wc -l < "$WORK/acknowledged")
at_unit=$(sort -u "$WORK/unit" | wc -l)
duplicates=$(uniq -d "$WORK/unit" | wc -l)
stray=$(sort -u "$WORK/unit" | awk -v n="$sent" '$1 < 1 || $1 > n' | wc -l)
claimed_lost=$(sort -u "$WORK/unit" | comm -23 "$WORK/acknowledged" - | wc -l)
unclaimed_there=$(sort -u "$WORK/unit" | comm -13 "$WORK/acknowledged" - | wc -l)
cut=$(grep -c " RX cut " "$WORK/sim.log")
stop=$(grep "STOP on signal" "$WORK/sim.log" | sed 's/.*STOP on signal: //')
failures=$(grep -cE "failed|timeout|error|not available|lost|not found|too large|Unknown" "$WORK/journal")

echo "kills: $KILLS, every $EVERY s; lease ${LEASE:-20 (Fast DDS's)} s; systemd restarted the service $restarts times"
echo "from a kill: running again after at most $restart_max s; serving (the unit got a request) median $serve_median s, at most $serve_max s (bound $SERVE_BOUND s)"
echo "commands: $sent sent, $acknowledged acknowledged by the service's reader, $at_unit at the unit, $duplicates twice, $stray never sent"
echo "acknowledged but not at the unit (taken by a killed service, not yet on the line): $claimed_lost, $(awk -v c="$claimed_lost" -v k="$KILLS" 'BEGIN { printf "%.1f", c / k }') a kill"
echo "at the unit but not counted as acknowledged: $unclaimed_there"
echo "frames cut by a kill: $cut; the simulator: $stop"
echo "failure lines in the service's journal: $failures"
grep -E "failed|timeout|error|not available|lost|not found|too large|Unknown" "$WORK/journal" | sort | uniq -c | sort -rn | head -n 10

[ "$sent" -gt 0 ] && [ "$at_unit" -gt 0 ] || fail "no commands sent or none at the unit"
[ "$restarts" -ge "$KILLS" ] || fail "only $restarts restarts for $KILLS kills"
[ "$serve_max" != never ] && awk -v m="$serve_max" -v b="$SERVE_BOUND" 'BEGIN { exit !(m <= b) }' ||
    fail "not serving again within $SERVE_BOUND s of a kill (at most $serve_max s)"
[ "$duplicates" -eq 0 ] || fail "$duplicates commands executed twice"
[ "$stray" -eq 0 ] || fail "$stray commands executed that were never sent"
grep -q "EXECUTED-CORRUPTED" "$WORK/sim.log" && fail "a cut or changed command was executed"
step "done"
echo "PASS: $KILLS kills under load, restarted each time, serving again within $serve_max s"
