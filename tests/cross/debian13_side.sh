#!/bin/sh
# The Debian 13 side of cross_release_test.sh, run inside a Debian 13 root
# (scripts/debian-root --setup): builds the programs that join the bus, then
# holds the root (its namespaces and files) for the test on the host, which
# starts its processes in it, until the host creates DIR/release or
# HOLD_SECONDS have passed.
#   debian13_side.sh DIR HOLD_SECONDS
# Prints "cross: Debian 13 side ready in process N" (N: its process id in
# the root's PID namespace) once the programs are built.
set -eu
DIR=$1
HOLD=$2
BUILD=build-cross
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$BUILD" -j "$(nproc)" --target tavik-service scomm-sim tavik-peer cyclone-ground bus-console > /dev/null
mkdir -p "$DIR"
echo "cross: Debian 13 side ready in process $$"
end=$(($(awk '{ printf "%d", $1 }' /proc/uptime) + HOLD))
until [ -e "$DIR/release" ]; do
    if [ "$(awk '{ printf "%d", $1 }' /proc/uptime)" -gt "$end" ]; then
        echo "cross: not released within $HOLD s" >&2
        exit 1
    fi
    sleep 0.2
done
