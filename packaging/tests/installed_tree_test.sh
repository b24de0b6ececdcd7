#!/bin/sh
# `cmake --install` into a scratch prefix: the layout it has always had, the
# service's run-time search path, a program of another service built against
# the installed libkrellix with find_package and with pkg-config and run,
# and the installed programs run against each other.
#   installed_tree_test.sh BUILD_DIR CONSUMER_SOURCE CXX [SANITIZE]
set -u
BUILD=$1
CONSUMER=$2
CXX=$3
SANITIZE=${4:-}
. "$(dirname "$0")/../../support/rig/session.sh"
command -v pkg-config >/dev/null || { echo "SKIP: no pkg-config"; exit 77; }

P="$RUN/prefix"
# Component by component, which is all of it: a plain `cmake --install` would
# overwrite the build's install_manifest.txt, the list of what an
# administrator installed into /usr/local.
for component in libkrellix1 libkrellix-dev tavik-service tavik-tools Unspecified; do
    cmake --install "$BUILD" --component "$component" --prefix "$P" >> "$RUN/install.out" 2>&1 ||
        { cat "$RUN/install.out"; fail "cmake --install --component $component"; }
done
[ -s "$BUILD/install_manifest_Unspecified.txt" ] && fail "installed in no component: $(cat "$BUILD/install_manifest_Unspecified.txt")"
for f in bin/tavik-service bin/scomm-sim bin/tavik-peer \
         lib/libkrellix.so lib/libkrellix.so.1 include/Krellix.h include/KrellixLineThrottle.h \
         lib/cmake/krellix/krellixConfig.cmake lib/cmake/krellix/krellixConfigVersion.cmake \
         lib/cmake/krellix/krellixTargets.cmake lib/pkgconfig/krellix.pc share/krellix/BusMessage.idl \
         share/tavik-service/Tavik.json.example share/tavik-service/profiles/udp-only.xml \
         share/tavik-service/profiles/udp-multicast.xml \
         share/tavik-service/profiles/shm-only.xml share/tavik-service/profiles/secured.xml.example \
         share/tavik-service/security/make-credentials share/tavik-service/systemd/tavik-service.service \
         lib/systemd/system/tavik-service.service share/doc/tavik-service/README.md \
         share/tavik-tools/wireshark/scomm-link.lua share/man/man8/tavik-service.8.gz \
         share/man/man1/scomm-sim.1.gz share/man/man1/tavik-peer.1.gz; do
    [ -e "$P/$f" ] || fail "the installed tree lacks $f"
done
# The product's run-time search path: the library next to the programs, and /usr/local/lib.
runpath=$(readelf -d "$P/bin/tavik-service" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/../lib:/usr/local/lib' ] || fail "tavik-service RUNPATH is \"$runpath\""

flags=""
[ -n "$SANITIZE" ] && flags="-fsanitize=$SANITIZE -fno-omit-frame-pointer"

# find_package(krellix) through CMAKE_PREFIX_PATH.
cmake -S "$CONSUMER" -B "$RUN/consumer-cmake" -DCMAKE_PREFIX_PATH="$P" -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF > "$RUN/consumer.out" 2>&1 &&
    cmake --build "$RUN/consumer-cmake" >> "$RUN/consumer.out" 2>&1 || { cat "$RUN/consumer.out"; fail "consumer build with find_package"; }
grep -qx "krellix_DIR:PATH=$P/lib/cmake/krellix" "$RUN/consumer-cmake/CMakeCache.txt" ||
    fail "find_package found another krellix: $(grep krellix_DIR "$RUN/consumer-cmake/CMakeCache.txt")"

# pkg-config, seeing nothing but the installed tree.
export PKG_CONFIG_LIBDIR="$P/lib/pkgconfig"
[ "$(pkg-config --variable=prefix krellix)" = "$P" ] || fail "krellix.pc prefix is $(pkg-config --variable=prefix krellix)"
# shellcheck disable=SC2046
"$CXX" -std=c++17 $flags -o "$RUN/consumer-pc" "$CONSUMER/consumer.cpp" $(pkg-config --cflags --libs krellix) \
    -Wl,-rpath,"$(pkg-config --variable=libdir krellix)" > "$RUN/consumer.out" 2>&1 || { cat "$RUN/consumer.out"; fail "consumer build with pkg-config"; }

for consumer in "$RUN/consumer-cmake/krellix-consumer" "$RUN/consumer-pc"; do
    ldd "$consumer" | grep -q "=> $P/lib/libkrellix.so.1" || { ldd "$consumer"; fail "$consumer does not run with the installed libkrellix"; }
    "$consumer" > "$RUN/consumer.out" 2> "$RUN/consumer.err" || { cat "$RUN/consumer.out" "$RUN/consumer.err"; fail "$consumer"; }
    grep -qx "consumer: received 3 octets" "$RUN/consumer.out" || { cat "$RUN/consumer.out"; fail "$consumer: no message"; }
done

# The installed programs, found by their run-time search path.
ldd "$P/bin/tavik-service" | grep -q "=> $P/bin/../lib/libkrellix.so.1" || { ldd "$P/bin/tavik-service"; fail "installed tavik-service does not find the installed libkrellix"; }
SIM="$P/bin/scomm-sim"
SERVICE="$P/bin/tavik-service"
PEER="$P/bin/tavik-peer"
start_session
peer --timeout 20000 request-telemetry || fail "request-telemetry through the installed programs"
grep -q "length=40" "$RUN/peer.out" || fail "no 40-octet telemetry reply"
stop_session
echo "PASS: installed tree builds and runs its consumers and programs"
