# A Debian root made by mmdebstrap with systemd booted in it by
# systemd-nspawn, for the scripts that test the packages against the real
# thing (lifecycle.sh, restarts.sh): of this machine's release, or of
# ROOT_RELEASE (12 or 13) when the caller sets it (the packages must be
# built against that release's libraries). DEBIAN_RELEASE and
# DEBIAN_CODENAME name it, MACHINE_RELEASE is this machine's. Source it
# after setting WORK (a folder of the caller's that is removed at the end
# unless TAVIK_LIFECYCLE_KEEP is set); it sets ROOT and the EXIT trap.
# Every step is bounded: on an interrupt or a failure the clean-up ends
# what runs, powers the root off and removes WORK.
#
#   root_start             mmdebstrap in the background (ROOTFS_PID)
#   root_unpack            waits for it and unpacks the root into $ROOT
#   root_boot BINDS...     boots it (no network: the bus stays inside); LEADER
#   bounded SECONDS CMD... a program, ended after SECONDS (status 124)
#   in_root CMD...         a command in the booted root, clean environment,
#                          ended after IN_ROOT_BOUND seconds (default 120)
#   in_root_for SECONDS CMD...  the same, ended after SECONDS
#   until_true TENTHS CMD...  the command again every 0.1 s until it succeeds
#   step WHAT              prints the time the step before took
#   fail WHAT              says so (with the journal of UNITS) and exits 1
ROOT="$WORK/root"
# shellcheck disable=SC1091 # the machine's
MACHINE_RELEASE=$(. /etc/os-release && echo "$VERSION_ID")
DEBIAN_RELEASE=${ROOT_RELEASE:-$MACHINE_RELEASE}
case "$DEBIAN_RELEASE" in
12) DEBIAN_CODENAME=bookworm ;;
13) DEBIAN_CODENAME=trixie ;;
*)
    echo "FAIL: no Debian $DEBIAN_RELEASE root: the packages are made for Debian 12 and 13"
    rm -rf "$WORK"
    exit 2
    ;;
esac
IN_ROOT_BOUND=${IN_ROOT_BOUND:-120}
NSPAWN=
STEP_PID=
LEADER=
START=$(date +%s)
STEP_START=$START
JOURNAL_UNITS=${JOURNAL_UNITS:-"-u tavik-service -u scomm-sim"}

root_cleanup() {
    # A bounded step (a build, apt) and mmdebstrap: their timeout passes the
    # signal on to what it runs.
    [ -n "$STEP_PID" ] && kill "$STEP_PID" 2> /dev/null
    [ -n "${ROOTFS_PID:-}" ] && kill "$ROOTFS_PID" 2> /dev/null
    if [ -n "$LEADER" ] && [ -d "/proc/$LEADER" ]; then
        timeout 30 nsenter -t "$LEADER" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin systemctl poweroff > /dev/null 2>&1
        i=0
        while [ -n "$NSPAWN" ] && kill -0 "$NSPAWN" 2> /dev/null && [ "$i" -lt 100 ]; do
            sleep 0.2
            i=$((i + 1))
        done
    fi
    [ -n "$NSPAWN" ] && kill -KILL "$NSPAWN" 2> /dev/null
    wait 2> /dev/null
    if [ -n "${TAVIK_LIFECYCLE_KEEP:-}" ]; then
        echo "kept: $WORK"
    else
        rm -rf "$WORK"
    fi
}
trap root_cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "FAIL: $*"
    if [ -n "$LEADER" ]; then
        echo "--- journal"
        # shellcheck disable=SC2086
        in_root journalctl --no-pager -n 12 $JOURNAL_UNITS | cut -c1-200 2> /dev/null
    fi
    exit 1
}
step() { # what: prints the time the step before took
    now=$(date +%s)
    echo "==== $* (previous step $((now - STEP_START)) s, total $((now - START)) s)"
    STEP_START=$now
}
# bounded SECONDS PROGRAM ARGS...: the program (not a shell function) with
# this shell's standard input, ended after SECONDS (status 124). In the
# background and waited for, so that an interrupt's trap runs at once and
# the clean-up ends it (STEP_PID).
bounded() {
    bounded_limit=$1
    shift
    { timeout --kill-after=10 "$bounded_limit" "$@" <&3 3<&- & } 3<&0
    STEP_PID=$!
    bounded_status=0
    wait "$STEP_PID" || bounded_status=$?
    STEP_PID=
    [ "$bounded_status" -ne 124 ] || echo "timed out after $bounded_limit s: $*" >&2
    return "$bounded_status"
}
# in_root_for SECONDS CMD...: a command in the booted root, with a clean environment.
in_root_for() {
    in_root_limit=$1
    shift
    bounded "$in_root_limit" nsenter -t "$LEADER" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}
in_root() { in_root_for "$IN_ROOT_BOUND" "$@"; }
# until_true TENTHS COMMAND...: the command, again every 0.1 s until it succeeds.
until_true() {
    tenths=$1
    shift
    i=0
    until "$@" > /dev/null 2>&1; do
        i=$((i + 1))
        [ "$i" -gt "$tenths" ] && return 1
        sleep 0.1
    done
}

# Debian 13's minimal root lacks adduser and passwd, which every installed
# Debian 13 has (priority important and required) and apt therefore never
# removes again: the root has them from the start, as a real machine has.
ROOT_INCLUDE=systemd
[ "$DEBIAN_RELEASE" = 12 ] || ROOT_INCLUDE=systemd,adduser
root_start() {
    timeout --kill-after=10 900 mmdebstrap --variant=apt --include="$ROOT_INCLUDE" "$DEBIAN_CODENAME" "$WORK/root.tar" \
        > "$WORK/mmdebstrap.log" 2>&1 &
    ROOTFS_PID=$!
}

root_unpack() {
    wait "$ROOTFS_PID" || { cat "$WORK/mmdebstrap.log"; fail "mmdebstrap $DEBIAN_CODENAME"; }
    ROOTFS_PID=
    mkdir "$ROOT" && bounded 300 tar -C "$ROOT" -xf "$WORK/root.tar" && rm "$WORK/root.tar" || fail "unpacking the root"
}

root_boot() {
    systemd-nspawn -q -D "$ROOT" --register=no --keep-unit --boot --console=passive --private-network "$@" \
        > "$WORK/nspawn.log" 2>&1 < /dev/null &
    NSPAWN=$!
    until_true 300 pgrep -P "$NSPAWN" || fail "no init in the root"
    LEADER=$(pgrep -P "$NSPAWN" | head -n 1)
    bounded 120 sh -c "until nsenter -t $LEADER -a env -i PATH=/usr/bin:/bin systemctl is-system-running --wait 2> /dev/null |
        grep -Eq '^(running|degraded)$'; do sleep 0.1; done" ||
        fail "systemd did not come up within 120 s: $(in_root systemctl is-system-running)"
}
