# A Debian root of this machine's release (the packages were built against
# its libraries: Debian 12 or 13) made by mmdebstrap with systemd booted in
# it by systemd-nspawn, for the scripts that test the packages against the
# real thing (lifecycle.sh, restarts.sh). DEBIAN_CODENAME names it. Source it after setting WORK (a folder
# of the caller's that is removed at the end unless TAVIK_LIFECYCLE_KEEP is
# set); it sets ROOT and the EXIT trap.
#
#   root_start             mmdebstrap in the background (ROOTFS_PID)
#   root_unpack            waits for it and unpacks the root into $ROOT
#   root_boot BINDS...     boots it (no network: the bus stays inside); LEADER
#   in_root CMD...         a command in the booted root, clean environment
#   until_true TENTHS CMD...  the command again every 0.1 s until it succeeds
#   step WHAT              prints the time the step before took
#   fail WHAT              says so (with the journal of UNITS) and exits 1
ROOT="$WORK/root"
# shellcheck disable=SC1091 # the machine's
DEBIAN_CODENAME=$(. /etc/os-release && echo "$VERSION_CODENAME")
DEBIAN_RELEASE=$(. /etc/os-release && echo "$VERSION_ID")
NSPAWN=
LEADER=
START=$(date +%s)
STEP_START=$START
JOURNAL_UNITS=${JOURNAL_UNITS:-"-u tavik-service -u scomm-sim"}

root_cleanup() {
    if [ -n "$LEADER" ] && [ -d "/proc/$LEADER" ]; then
        nsenter -t "$LEADER" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin systemctl poweroff > /dev/null 2>&1
        i=0
        while [ -n "$NSPAWN" ] && kill -0 "$NSPAWN" 2> /dev/null && [ "$i" -lt 100 ]; do
            sleep 0.2
            i=$((i + 1))
        done
    fi
    [ -n "$NSPAWN" ] && kill -KILL "$NSPAWN" 2> /dev/null
    [ -n "${BUILD_PID:-}" ] && kill "$BUILD_PID" 2> /dev/null
    [ -n "${ROOTFS_PID:-}" ] && kill "$ROOTFS_PID" 2> /dev/null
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
# A command in the booted root, with a clean environment.
in_root() {
    nsenter -t "$LEADER" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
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

root_start() {
    (mmdebstrap --variant=apt --include=systemd "$DEBIAN_CODENAME" "$WORK/root.tar" > "$WORK/mmdebstrap.log" 2>&1) &
    ROOTFS_PID=$!
}

root_unpack() {
    wait "$ROOTFS_PID" || { cat "$WORK/mmdebstrap.log"; fail "mmdebstrap"; }
    ROOTFS_PID=
    mkdir "$ROOT" && tar -C "$ROOT" -xf "$WORK/root.tar" && rm "$WORK/root.tar" || fail "unpacking the root"
}

root_boot() {
    systemd-nspawn -q -D "$ROOT" --register=no --keep-unit --boot --console=passive --private-network "$@" \
        > "$WORK/nspawn.log" 2>&1 < /dev/null &
    NSPAWN=$!
    until_true 300 pgrep -P "$NSPAWN" || fail "no init in the root"
    LEADER=$(pgrep -P "$NSPAWN" | head -n 1)
    until_true 600 sh -c "nsenter -t $LEADER -a env -i PATH=/usr/bin:/bin systemctl is-system-running --wait | grep -Eq '^(running|degraded)$'" ||
        fail "systemd did not come up: $(in_root systemctl is-system-running)"
}
