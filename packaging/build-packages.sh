#!/bin/sh
# Builds the Debian packages from a configure of their own: prefix /usr,
# Debian's build flags (as dpkg-buildflags gives them to every Debian
# package), no tests; then cpack. The packages land in OUT_DIR, replacing
# the .deb files there.
#   build-packages.sh SOURCE_DIR BUILD_DIR OUT_DIR
# JOBS bounds the build (default: the number of processors).
set -eu
SRC=$(cd "$1" && pwd)
mkdir -p "$2" "$3"
BUILD=$(cd "$2" && pwd)
OUT=$(cd "$3" && pwd)
JOBS=${JOBS:-$(nproc)}

# The flags' -ffile-prefix-map names the current folder: the source tree.
# All of Debian's hardening, binding at start included: a missing symbol
# stops the service at its start, never in flight.
cd "$SRC"
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CFLAGS CXXFLAGS LDFLAGS

cmake -S "$SRC" -B "$BUILD" -DTAVIK_DEBIAN_PACKAGES=ON -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DTAVIK_SANITIZE= -DTAVIK_FUZZ=OFF \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON > "$BUILD/configure.log" || { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" -j "$JOBS" --target tavik-debian-contents > "$BUILD/build.log" 2>&1 ||
    { tail -n 50 "$BUILD/build.log"; exit 1; }

# An install rule without a component would be left out of every package
# without a word: none may exist.
stray=$(mktemp -d)
trap 'rm -rf "$stray"' EXIT
DESTDIR="$stray" cmake --install "$BUILD" --component Unspecified > /dev/null
if [ -n "$(find "$stray" ! -type d)" ]; then
    echo "build-packages: installed files in no package (install rules without COMPONENT):" >&2
    (cd "$stray" && find . ! -type d) >&2
    exit 1
fi

rm -rf "$OUT/cpack"
rm -f "$OUT"/*.deb
(cd "$BUILD" && cpack -B "$OUT/cpack" > "$BUILD/cpack.log" 2>&1) || { cat "$BUILD/cpack.log"; exit 1; }
mv "$OUT"/cpack/*.deb "$OUT"/
# Debian names its debug-symbol packages .deb too (.ddeb is Ubuntu's).
for ddeb in "$OUT"/cpack/*.ddeb; do
    [ -e "$ddeb" ] || continue
    mv "$ddeb" "$OUT/$(basename "$ddeb" .ddeb).deb"
done
rm -rf "$OUT/cpack"
ls "$OUT"/*.deb
