#!/bin/sh
# Builds the Debian package, checks its dependencies, unpacks it into a
# scratch root and runs the installed programs there against each other.
#   package_test.sh BUILD_DIR
set -u
BUILD=$1
. "$(dirname "$0")/../../tests/support/session.sh"

command -v dpkg-deb >/dev/null || { echo "SKIP: no dpkg-deb"; exit 77; }
(cd "$BUILD" && cpack -G DEB -B "$RUN/pkg" > "$RUN/cpack.out" 2>&1) || { cat "$RUN/cpack.out"; fail "cpack"; }
DEB=$(ls "$RUN"/pkg/tavik-service_*.deb 2>/dev/null | head -n 1)
[ -n "$DEB" ] || fail "no package built"

depends=$(dpkg-deb -f "$DEB" Depends)
echo "Depends: $depends"
for lib in libfastrtps2.9 libfastcdr1 libsystemd0 adduser; do
    echo "$depends" | grep -q "$lib" || fail "package does not depend on $lib"
done

ROOT="$RUN/root"
dpkg -x "$DEB" "$ROOT" || fail "dpkg -x"
P="$ROOT/usr/local"
for f in bin/tavik-service bin/scomm-sim bin/tavik-peer lib/libkrellix.so include/Krellix.h include/krellix/BusMessage.idl \
         share/tavik-service/Tavik.json.example share/tavik-service/profiles/udp-only.xml \
         share/tavik-service/profiles/shm-only.xml share/tavik-service/profiles/secured.xml.example \
         share/tavik-service/systemd/tavik-service.service lib/systemd/system/tavik-service.service; do
    [ -e "$P/$f" ] || fail "package lacks $f"
done
# The unpacked programs find the unpacked library, not one of the build tree.
ldd "$P/bin/tavik-service" | grep -q "$P/bin/../lib/libkrellix.so" || { ldd "$P/bin/tavik-service"; fail "libkrellix not found in the scratch root"; }

SIM="$P/bin/scomm-sim"
SERVICE="$P/bin/tavik-service"
PEER="$P/bin/tavik-peer"
start_session
peer --timeout 20000 request-telemetry || fail "request-telemetry through the installed programs"
grep -q "length=40" "$RUN/peer.out" || fail "no 40-octet telemetry reply"
stop_session
echo "PASS: package $(basename "$DEB") installs and runs"
