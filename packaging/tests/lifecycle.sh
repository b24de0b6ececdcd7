#!/bin/sh
# The Debian packages' whole life in a real Debian root (this machine's
# release, or the one --release names) with systemd booted (systemd-nspawn,
# no network: the bus stays inside):
#   install all seven with their dependencies from Debian; the installed
#   service, started by systemd, serves the installed peer through the
#   installed simulator; an upgrade to a rebuilt higher version keeps the
#   operator's edited /etc/tavik-service/Tavik.json and restarts the service;
#   remove; purge; and nothing the packages installed or made is left.
#
#   packaging/tests/lifecycle.sh [--release 12|13] [PACKAGE_DIR]
#
# Run by hand as root (1.5 to 3 minutes; it prints the time of each step).
# Needs mmdebstrap and systemd-container (scripts/setup) and Debian's
# mirrors for the root and the dependencies. It builds this tree's packages
# (packaging/build-packages.sh) unless PACKAGE_DIR holds them, and always a
# copy of the tree one version higher: on this machine when the root is of
# its release, else in a fresh root of that release (scripts/debian-root
# --release N --setup, which also runs that release's lintian on them), so
# that they depend on its libraries. JOBS bounds the builds (default 4);
# TAVIK_LIFECYCLE_KEEP=1 keeps its folder (logs, root, snapshots). Every
# step is bounded; an interrupt or a failure powers the root off and
# removes the folder.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
ROOT_RELEASE=
if [ "${1:-}" = --release ]; then
    [ $# -ge 2 ] || { echo "usage: lifecycle.sh [--release 12|13] [PACKAGE_DIR]"; exit 2; }
    # shellcheck disable=SC2034 # read by booted_root.sh
    ROOT_RELEASE=$2
    shift 2
fi
PKG_A=${1:-}
JOBS=${JOBS:-4}
export JOBS

[ "$(id -u)" -eq 0 ] || { echo "SKIP: run as root"; exit 77; }
for tool in mmdebstrap systemd-nspawn nsenter git; do
    command -v "$tool" > /dev/null || { echo "SKIP: no $tool (scripts/setup)"; exit 77; }
done

WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/tavik-lifecycle-XXXXXX")
. "$HERE/booted_root.sh"
# The packages are built for the root's release: here, or in a root of it.
if [ "$DEBIAN_RELEASE" = "$MACHINE_RELEASE" ]; then
    NEXT_SRC="$WORK/src-next"
else
    mkdir "$WORK/out"
    NEXT_SRC="$WORK/out/src-next"
fi
PACKAGES="libkrellix1 libkrellix-dev tavik-service tavik-tools libkrellix1-dbgsym tavik-service-dbgsym tavik-tools-dbgsym"

# ---------------------------------------------------------------- packages
step "packages: this tree's and one version higher; the Debian $DEBIAN_RELEASE root meanwhile"
root_start

VERSION=$(sed -n 's/^project(tavik VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
[ -n "$VERSION" ] || fail "no project version in CMakeLists.txt"
NEXT=$(echo "$VERSION" | awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }')
mkdir -p "$NEXT_SRC"
(cd "$SRC" && git ls-files -co --exclude-standard -z | xargs -0 tar -cf - ) | tar -C "$NEXT_SRC" -xf - ||
    fail "copying the tree"
sed -i "s/^project(tavik VERSION $VERSION/project(tavik VERSION $NEXT/" "$NEXT_SRC/CMakeLists.txt"
maintainer=$(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$SRC/packaging/debian/changelog" | head -n 1)
{
    printf 'tavik (%s) %s; urgency=medium\n\n' "$NEXT" "$DEBIAN_CODENAME"
    printf '  * Rebuilt one version higher for the upgrade of the package lifecycle test.\n\n'
    printf ' -- %s  %s\n\n' "$maintainer" "$(date -R)"
    cat "$SRC/packaging/debian/changelog"
} > "$NEXT_SRC/packaging/debian/changelog"

if [ "$DEBIAN_RELEASE" = "$MACHINE_RELEASE" ]; then
    if [ -z "$PKG_A" ]; then
        PKG_A="$WORK/pkgs-a"
        bounded 1800 "$SRC/packaging/build-packages.sh" "$SRC" "$WORK/build-a" "$PKG_A" > "$WORK/build-a.log" 2>&1 ||
            { cat "$WORK/build-a.log"; fail "building the packages"; }
    fi
    PKG_B="$WORK/pkgs-b"
    bounded 1800 "$SRC/packaging/build-packages.sh" "$NEXT_SRC" "$WORK/build-b" "$PKG_B" > "$WORK/build-b.log" 2>&1 ||
        { cat "$WORK/build-b.log"; fail "building the packages of version $NEXT"; }
else
    # In a fresh Debian $DEBIAN_RELEASE root with this tree's build
    # dependencies (its scripts/setup), $WORK/out being its /out; the build
    # folders stay in it. That release's lintian checks this tree's packages.
    {
        echo "set -u; export JOBS=$JOBS"
        if [ -z "$PKG_A" ]; then
            echo 'packaging/build-packages.sh . /var/tmp/build-a /out/pkgs-a > /out/build-a.log 2>&1 ||
                { tail -n 50 /out/build-a.log; exit 1; }
            lintian --version && packaging/tests/lintian_test.sh /out/pkgs-a || exit 1'
        fi
        echo 'packaging/build-packages.sh /out/src-next /var/tmp/build-b /out/pkgs-b > /out/build-b.log 2>&1 ||
            { tail -n 50 /out/build-b.log; exit 1; }'
    } > "$WORK/out/build.sh"
    [ -n "$PKG_A" ] || PKG_A="$WORK/out/pkgs-a"
    PKG_B="$WORK/out/pkgs-b"
    bounded 3600 env TAVIK_DEBIAN_ROOT_TIMEOUT=2400 "$SRC/scripts/debian-root" --release "$DEBIAN_RELEASE" --setup \
        --out "$WORK/out" -- sh /out/build.sh > "$WORK/debian-root.log" 2>&1 ||
        { cat "$WORK/debian-root.log"; fail "building the packages in a Debian $DEBIAN_RELEASE root"; }
    grep -v '^setup: installing' "$WORK/debian-root.log"
fi
for p in $PACKAGES; do
    ls "$PKG_A/${p}_${VERSION}_"*.deb > /dev/null 2>&1 || fail "no $p $VERSION in $PKG_A"
    ls "$PKG_B/${p}_${NEXT}_"*.deb > /dev/null 2>&1 || fail "no $p $NEXT"
done

root_unpack

# The booted root has no network (the bus stays inside it): its
# dependencies are fetched from Debian first, into apt's cache.
step "dependencies from Debian into the root's apt cache"
# A compiler and CMake belong to the root from the start: another service's
# build against libkrellix-dev alone, without Fast DDS's development files.
BINDS="--bind-ro=$PKG_A:/mnt/pkgs-a --bind-ro=$PKG_B:/mnt/pkgs-b --bind-ro=$HERE/consumer:/mnt/consumer"
# shellcheck disable=SC2086
bounded 1200 systemd-nspawn -q -D "$ROOT" --register=no --keep-unit --pipe $BINDS sh -c \
    'apt-get update -qq && apt-get install -y -qq --no-install-recommends g++ make cmake pkg-config &&
     apt-get install -y -qq --download-only /mnt/pkgs-a/*.deb &&
     apt-get install -y -qq --download-only /mnt/pkgs-b/*.deb' > "$WORK/download.log" 2>&1 < /dev/null ||
    { cat "$WORK/download.log"; fail "fetching the dependencies"; }

step "booting systemd in the root"
# shellcheck disable=SC2086
root_boot $BINDS

# What the root holds before: every path (type, mode, owner) and the content
# of /etc. Left out: what apt, dpkg, systemd and the journal write for
# themselves, and the API file systems.
snapshot() {
    in_root_for 300 sh -c '
        find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /mnt \
            -o -path /var/cache/apt -o -path /var/cache/debconf -o -path /var/cache/ldconfig \
            -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log -o -path /var/tmp \
            -o -path /var/lib/systemd/catalog -o -path /var/lib/systemd/timers -o -path /var/lib/systemd/random-seed \
            -o -path /etc/passwd- -o -path /etc/group- -o -path /etc/shadow- -o -path /etc/gshadow- \
            -o -path /etc/ld.so.cache \) -prune -o -printf "%y %m %u %g %p\n" | sort
        find /etc -xdev -type f \( -path /etc/passwd- -o -path /etc/group- -o -path /etc/shadow- -o -path /etc/gshadow- \
            -o -path /etc/ld.so.cache \) -prune -o -type f -exec md5sum {} + | sort -k 2'
}
snapshot > "$WORK/before" || fail "snapshot"

# ---------------------------------------------------------------- install
step "install $VERSION with its dependencies"
in_root_for 600 sh -c 'apt-get install -y /mnt/pkgs-a/*.deb' > "$WORK/install.log" 2>&1 < /dev/null ||
    { cat "$WORK/install.log"; fail "apt-get install"; }
for p in $PACKAGES; do
    [ "$(in_root dpkg-query -W -f '${Status} ${Version}' "$p")" = "install ok installed $VERSION" ] || fail "$p not installed"
done
# quiet_scripts LOG: tavik-service's maintainer scripts said nothing.
quiet_scripts() {
    said=$(awk '/^Setting up tavik-service \(/ { on = 1; next } /^(Setting up|Processing triggers) / { on = 0 } on' "$1")
    [ -z "$said" ] || fail "tavik-service's maintainer scripts say: $said"
}
quiet_scripts "$WORK/install.log"
in_root getent passwd tavik > /dev/null || fail "no user tavik"
in_root id -nG tavik | grep -qw dialout || fail "tavik not in group dialout"
# (On a merged /usr, /lib/<multiarch> is /usr/lib/<multiarch>.)
in_root ldconfig -p | grep -q "libkrellix.so.1 .*=> \(/usr\)\?/lib/[^/]*/libkrellix.so.1\$" ||
    fail "ldconfig knows no libkrellix.so.1: $(in_root ldconfig -p | grep krellix)"
[ "$(in_root systemctl is-enabled tavik-service)" = disabled ] || fail "the unit is enabled on installation"
[ "$(in_root systemctl show -p ActiveState --value tavik-service)" = inactive ] || fail "the service started on installation"
in_root ldd /usr/bin/tavik-service | grep -q "libkrellix.so.1 => \(/usr\)\?/lib/[^/]*/libkrellix.so.1 " ||
    fail "tavik-service does not find the packaged libkrellix: $(in_root ldd /usr/bin/tavik-service)"
in_root test -e /usr/share/man/man8/tavik-service.8.gz || fail "no tavik-service(8)"

step "a program built against libkrellix-dev alone; the library search order"
for dev in libfastrtps-dev libfastdds-dev; do
    in_root dpkg -s "$dev" > /dev/null 2>&1 && fail "$dev in the root: the consumer proves nothing"
done
# Built against the installed libkrellix-dev, with find_package and with
# pkg-config, and run (as tavik: Fast DDS's shared-memory files are then its).
in_root_for 600 sh -c 'cd /run && mkdir -p tavik-lifecycle && cd tavik-lifecycle &&
    cmake -S /mnt/consumer -B cmake > consumer.log 2>&1 && cmake --build cmake >> consumer.log 2>&1 &&
    g++ -std=c++17 -o consumer-pc /mnt/consumer/consumer.cpp $(pkg-config --cflags --libs krellix) >> consumer.log 2>&1' ||
    { in_root cat /run/tavik-lifecycle/consumer.log; fail "building against libkrellix-dev"; }
for consumer in cmake/krellix-consumer consumer-pc; do
    in_root runuser -u tavik -- env FASTDDS_DEFAULT_PROFILES_FILE=/usr/share/tavik-service/profiles/shm-only.xml \
        FASTRTPS_DEFAULT_PROFILES_FILE=/usr/share/tavik-service/profiles/shm-only.xml \
        "/run/tavik-lifecycle/$consumer" | grep -qx "consumer: received 3 octets" || fail "$consumer"
done
# Why tavik-service's /usr/local/lib search path needs no more than its
# lintian override: Debian's own ld.so.conf already prefers /usr/local/lib,
# for a program without a search path (tavik-peer) too.
in_root sh -c 'cp /usr/lib/*/libkrellix.so.1 /usr/local/lib/ && ldconfig' || fail "a libkrellix in /usr/local/lib"
for program in tavik-peer tavik-service; do
    in_root ldd "/usr/bin/$program" | grep -q "libkrellix.so.1 => /usr/local/lib/libkrellix.so.1 " ||
        fail "$program does not take /usr/local/lib's libkrellix: $(in_root ldd "/usr/bin/$program" | grep krellix)"
done
in_root sh -c 'rm /usr/local/lib/libkrellix.so.1 && ldconfig' || fail "removing /usr/local/lib/libkrellix.so.1"

# ---------------------------------------------------------------- run
step "the installed service under systemd, the installed simulator and peer"
# The operator's edit: the simulator's lines instead of /dev/ttyS1 and /dev/ttyS2.
cat > "$WORK/Tavik.json" << 'JSON'
{
  "telecontrol_port": "/run/tavik-sim/telecontrol",
  "telemetry_port": "/run/tavik-sim/telemetry",
  "baudrate": 115200
}
JSON
in_root sh -c 'cat > /etc/tavik-service/Tavik.json' < "$WORK/Tavik.json" || fail "editing Tavik.json"
# This machine's own settings, at run time only (in /run): pseudo-terminal
# lines, and the bus over shared memory (no network here).
PROFILE=/usr/share/tavik-service/profiles/shm-only.xml
in_root sh -c "mkdir -p /run/systemd/system/tavik-service.service.d &&
    printf '[Service]\nDeviceAllow=char-pts rw\nEnvironment=FASTDDS_DEFAULT_PROFILES_FILE=$PROFILE FASTRTPS_DEFAULT_PROFILES_FILE=$PROFILE\n' \
        > /run/systemd/system/tavik-service.service.d/lifecycle.conf && systemctl daemon-reload" ||
    fail "the run-time drop-in"
# The simulator runs as tavik, so that the service may open its pseudo-terminals.
in_root systemd-run -q --unit=scomm-sim --uid=tavik -p RuntimeDirectory=tavik-sim -p WorkingDirectory=/run/tavik-sim \
    /usr/bin/scomm-sim --no-config --telemetry-link /run/tavik-sim/telemetry \
    --telecontrol-link /run/tavik-sim/telecontrol --uplink "18 01 C0 2A 00 07" || fail "starting scomm-sim"
until_true 100 in_root test -L /run/tavik-sim/telecontrol || fail "scomm-sim did not make its lines"
in_root systemctl enable --now tavik-service > /dev/null 2>&1 || fail "systemctl enable --now tavik-service"
[ "$(in_root systemctl show -p SubState --value tavik-service)" = running ] || fail "tavik-service not running"

# peer ARGS...: tavik-peer as tavik (Fast DDS's shared-memory files are its own).
peer() {
    in_root runuser -u tavik -- env FASTDDS_DEFAULT_PROFILES_FILE=$PROFILE FASTRTPS_DEFAULT_PROFILES_FILE=$PROFILE tavik-peer --timeout 20000 "$@" \
        > "$WORK/peer.out" 2> "$WORK/peer.err" || { cat "$WORK/peer.out" "$WORK/peer.err"; return 1; }
}
serves() { # version: the three kinds of request
    peer request-telemetry && grep -q "type=telemetry length=40" "$WORK/peer.out" ||
        fail "$1: no housekeeping telemetry through the installed programs"
    peer command 0A 0B 0C || fail "$1: command not delivered"
    peer telemetry --pattern || fail "$1: downlink telemetry not delivered"
}
serves "$VERSION"
peer request-command && grep -q "length=6: 18 01 C0 2A 00 07" "$WORK/peer.out" || fail "no uplinked telecommand"
in_root systemctl kill -s USR1 tavik-service || fail "SIGUSR1"
until_true 100 sh -c "nsenter -t $LEADER -a journalctl -u tavik-service --no-pager | grep -q 'Link statistics: sendCmderCnt=1 '" ||
    fail "no link statistics in the journal"

# ---------------------------------------------------------------- restart policy
# Every end but `systemctl stop` brings the service back (RestartSec cut to 1 s
# here). SIGKILL: death by a signal; SIGTERM and SIGHUP from outside systemd:
# an orderly stop with status 0, which Restart=on-failure would leave down.
step "the restart policy"
in_root sh -c "printf '[Service]\nRestartSec=1\n' > /run/systemd/system/tavik-service.service.d/restart.conf &&
    systemctl daemon-reload" || fail "restart drop-in"
for signal in KILL TERM HUP; do
    before=$(in_root systemctl show -p NRestarts --value tavik-service)
    pid=$(in_root systemctl show -p MainPID --value tavik-service)
    in_root sh -c "kill -$signal $pid" || fail "kill -$signal"
    until_true 150 sh -c "[ \"\$(nsenter -t $LEADER -a systemctl show -p NRestarts --value tavik-service)\" -gt $before ] &&
        [ \"\$(nsenter -t $LEADER -a systemctl show -p SubState --value tavik-service)\" = running ]" ||
        fail "not restarted after SIG$signal: $(in_root systemctl show -p NRestarts,SubState,Result tavik-service)"
done
peer request-telemetry || fail "not serving after the restarts"
in_root sh -c "rm /run/systemd/system/tavik-service.service.d/restart.conf && systemctl daemon-reload"
OLD_PID=$(in_root systemctl show -p MainPID --value tavik-service)

# ---------------------------------------------------------------- upgrade
step "upgrade to $NEXT with the edited configuration"
in_root_for 600 sh -c 'apt-get install -y /mnt/pkgs-b/*.deb' > "$WORK/upgrade.log" 2>&1 < /dev/null ||
    { cat "$WORK/upgrade.log"; fail "apt-get install of $NEXT"; }
for p in $PACKAGES; do
    [ "$(in_root dpkg-query -W -f '${Status} ${Version}' "$p")" = "install ok installed $NEXT" ] || fail "$p not upgraded"
done
quiet_scripts "$WORK/upgrade.log"
in_root cat /etc/tavik-service/Tavik.json | cmp -s - "$WORK/Tavik.json" || fail "the edited Tavik.json was not kept"
[ -z "$(in_root find /etc/tavik-service -name '*.dpkg-*')" ] || fail "dpkg left $(in_root ls /etc/tavik-service)"
NEW_PID=$(in_root systemctl show -p MainPID --value tavik-service)
[ "$NEW_PID" != 0 ] && [ "$NEW_PID" != "$OLD_PID" ] || fail "the service was not restarted on the upgrade ($OLD_PID, $NEW_PID)"
[ "$(in_root readlink "/proc/$NEW_PID/exe")" = /usr/bin/tavik-service ] || fail "the service runs no installed program"
serves "$NEXT"

# ---------------------------------------------------------------- remove
step "remove"
for p in $PACKAGES; do in_root dpkg -L "$p"; done | grep -vx '/\.' | sort -u > "$WORK/installed" || fail "dpkg -L"
in_root_for 600 apt-get remove -y $PACKAGES > "$WORK/remove.log" 2>&1 < /dev/null || { cat "$WORK/remove.log"; fail "apt-get remove"; }
[ "$(in_root systemctl show -p ActiveState --value tavik-service)" = inactive ] || fail "the service still runs"
in_root test -e /usr/bin/tavik-service && fail "/usr/bin/tavik-service left after remove"
in_root cmp -s /etc/tavik-service/Tavik.json /dev/stdin < "$WORK/Tavik.json" || fail "remove took the configuration"
in_root getent passwd tavik > /dev/null || fail "remove took the user (purge does)"

# ---------------------------------------------------------------- purge
step "purge, then the dependencies (autoremove)"
# The simulator is the test's, and a user with a running process is not removed.
in_root systemctl stop scomm-sim || fail "stopping scomm-sim"
# Those with nothing left after remove are gone already; dpkg says so and purges the rest.
in_root_for 600 dpkg --purge $PACKAGES > "$WORK/purge.log" 2>&1 < /dev/null || { cat "$WORK/purge.log"; fail "dpkg --purge"; }
for p in $PACKAGES; do
    state=$(in_root dpkg-query -W -f '${db:Status-Status}' "$p" 2> /dev/null)
    [ -z "$state" ] || [ "$state" = not-installed ] || fail "$p is $state after purge"
done
in_root test -e /etc/tavik-service && fail "/etc/tavik-service left after purge"
in_root getent passwd tavik > /dev/null && fail "user tavik left after purge"
in_root getent group tavik > /dev/null && fail "group tavik left after purge"
in_root getent group dialout | grep -qw tavik && fail "tavik still in group dialout"
in_root test -e /etc/systemd/system/multi-user.target.wants/tavik-service.service && fail "the enablement link left"
in_root ldconfig -p | grep -q libkrellix && fail "ldconfig still knows libkrellix"
# Every path the packages installed is gone, but for folders the root had
# before (by their real path: /lib is /usr/lib on a merged /usr).
in_root mkdir -p /run/tavik-lifecycle
in_root sh -c 'cat > /run/tavik-lifecycle/before' < "$WORK/before"
left=$(in_root_for 300 sh -c 'while read -r path; do
        [ -e "$path" ] || [ -L "$path" ] || continue
        real=$(realpath -m "$path")
        awk -v p="$real" '\''$5 == p { found = 1 } END { exit !found }'\'' /run/tavik-lifecycle/before || echo "$path"
    done' < "$WORK/installed")
[ -z "$left" ] || fail "left after purge: $left"
in_root rm -rf /run/systemd/system/tavik-service.service.d
in_root_for 600 apt-get autoremove --purge -y > "$WORK/autoremove.log" 2>&1 < /dev/null ||
    { cat "$WORK/autoremove.log"; fail "apt-get autoremove"; }
snapshot > "$WORK/after" || fail "snapshot"
if ! diff -u "$WORK/before" "$WORK/after" > "$WORK/diff"; then
    cat "$WORK/diff"
    fail "the root differs from before the installation"
fi

step "done"
echo "PASS: install, run, upgrade $VERSION -> $NEXT, remove and purge in a Debian $DEBIAN_RELEASE root in $(( $(date +%s) - START )) s"
