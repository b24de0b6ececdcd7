#!/bin/sh
# Checks the Debian packages as dpkg will take them: their relations, the
# control files, what each holds (no file in two), stripped programs with
# their debug symbols beside, the man page's files; then unpacks them into a
# scratch root and runs the unpacked programs against each other.
#   package_test.sh PACKAGE_DIR
set -u
PKG=$1
. "$(dirname "$0")/../../support/rig/session.sh"
command -v dpkg-deb >/dev/null || { echo "SKIP: no dpkg-deb"; exit 77; }
# Where the release's systemd takes packages' units (Debian 12: /lib/systemd/system,
# 13: /usr/lib/systemd/system), without the leading /.
UNIT_DIR=$(pkg-config --variable=systemdsystemunitdir systemd | sed 's|^/||')
[ -n "$UNIT_DIR" ] || fail "no systemd.pc: where the unit belongs is unknown"
MA=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)

deb() { ls "$PKG/$1"_*.deb 2>/dev/null | head -n 1; }
for p in libkrellix1 libkrellix-dev tavik-service tavik-tools \
         libkrellix1-dbgsym tavik-service-dbgsym tavik-tools-dbgsym; do
    [ -n "$(deb "$p")" ] || fail "no package $p in $PKG"
done
[ "$(ls "$PKG"/*.deb | wc -l)" -eq 7 ] || fail "packages other than the seven: $(ls "$PKG")"

# package | control field | text it holds
while IFS='|' read -r p field want; do
    value=$(dpkg-deb -f "$(deb "$p")" "$field")
    case "$value" in *"$want"*) ;; *) fail "$p: $field \"$value\" lacks \"$want\"" ;; esac
done <<TABLE
libkrellix1|Section|libs
libkrellix-dev|Depends|libkrellix1 (= 
libkrellix-dev|Section|libdevel
tavik-service|Depends|libkrellix1 (>= 
tavik-service|Depends|libsystemd0
tavik-service|Depends|adduser
tavik-tools|Depends|libkrellix1 (>= 
libkrellix1-dbgsym|Depends|libkrellix1 (= 
tavik-service-dbgsym|Depends|tavik-service (= 
tavik-tools-dbgsym|Depends|tavik-tools (= 
TABLE

# libkrellix1 depends on the package of each Fast DDS library it links (from
# dpkg-shlibdeps: libfastrtps2.9 and libfastcdr1 on Debian 12, libfastdds3.1
# and libfastcdr2 on Debian 13), whichever this machine's build linked.
mkdir "$RUN/lib"
dpkg -x "$(deb libkrellix1)" "$RUN/lib" || fail "dpkg -x libkrellix1"
depends=$(dpkg-deb -f "$(deb libkrellix1)" Depends)
needed=$(readelf -d "$RUN/lib/usr/lib/$MA/libkrellix.so.1" | sed -n 's/.*(NEEDED).*\[\(libfast[^]]*\)\]/\1/p')
[ "$(echo "$needed" | grep -c .)" -eq 2 ] || fail "libkrellix.so.1 links Fast DDS's libraries as \"$needed\", not two"
for lib in $needed; do
    owner=$(dpkg -S "/usr/lib/$MA/$lib" 2>/dev/null | sed -n '1s/:.*//p')
    [ -n "$owner" ] || fail "no installed package holds /usr/lib/$MA/$lib"
    echo ", $depends," | grep -q "[ ,]$owner[ ,(]" || fail "libkrellix1: Depends \"$depends\" lacks $owner (of $lib)"
done

control() { # package file: a control file's content, or status 1
    dpkg-deb --ctrl-tarfile "$(deb "$1")" > "$RUN/control.tar" && tar -xOf "$RUN/control.tar" "./$2" 2>/dev/null
}
control libkrellix1 shlibs | grep -q "^libkrellix 1 libkrellix1 (>= " || fail "libkrellix1: shlibs \"$(control libkrellix1 shlibs)\""
[ "$(control libkrellix1 triggers)" = "activate-noawait ldconfig" ] || fail "libkrellix1: no ldconfig trigger"
for script in postinst postrm preinst prerm; do
    control libkrellix1 "$script" > /dev/null && fail "libkrellix1 has a $script"
done
[ "$(control tavik-service conffiles)" = "/etc/tavik-service/Tavik.json" ] || fail "tavik-service conffiles: $(control tavik-service conffiles)"
for script in postinst prerm postrm; do
    control tavik-service "$script" | sh -n || fail "tavik-service $script"
done

# package | a path it holds
for d in "$PKG"/*.deb; do dpkg-deb -c "$d" > "$RUN/$(basename "$d").list" || fail "dpkg-deb -c $d"; done
while IFS='|' read -r p path; do
    grep -q " \\./$path\\( ->.*\\)\\?\$" "$RUN/$(basename "$(deb "$p")").list" || fail "$p lacks /$path"
done <<TABLE
libkrellix1|usr/lib/$MA/libkrellix.so.1
libkrellix1|usr/share/doc/libkrellix1/copyright
libkrellix1|usr/share/doc/libkrellix1/changelog.gz
libkrellix-dev|usr/lib/$MA/libkrellix.so
libkrellix-dev|usr/include/Krellix.h
libkrellix-dev|usr/include/KrellixLineThrottle.h
libkrellix-dev|usr/lib/$MA/cmake/krellix/krellixConfig.cmake
libkrellix-dev|usr/lib/$MA/pkgconfig/krellix.pc
libkrellix-dev|usr/share/krellix/BusMessage.idl
tavik-service|usr/bin/tavik-service
tavik-service|$UNIT_DIR/tavik-service.service
tavik-service|etc/tavik-service/Tavik.json
tavik-service|usr/share/tavik-service/Tavik.json.example
tavik-service|usr/share/tavik-service/profiles/udp-only.xml
tavik-service|usr/share/tavik-service/profiles/udp-multicast.xml
tavik-service|usr/share/tavik-service/profiles/shm-only.xml
tavik-service|usr/share/tavik-service/profiles/discovery-client.xml
tavik-service|usr/share/tavik-service/profiles/fixed-peers.xml
tavik-service|usr/share/tavik-service/profiles/secured.xml.example
tavik-service|usr/share/tavik-service/security/make-credentials
tavik-service|usr/share/man/man8/tavik-service.8.gz
tavik-service|usr/share/doc/tavik-service/README.md
tavik-tools|usr/bin/scomm-sim
tavik-tools|usr/bin/tavik-peer
tavik-tools|usr/share/tavik-tools/wireshark/scomm-link.lua
tavik-tools|usr/share/man/man1/scomm-sim.1.gz
tavik-tools|usr/share/man/man1/tavik-peer.1.gz
tavik-service-dbgsym|usr/share/doc/tavik-service-dbgsym
TABLE
# Nothing under /usr/local, and no file in two packages (dpkg would refuse the second).
cat "$RUN"/*.deb.list | awk '$1 !~ /^d/ { print $6 }' | sort > "$RUN/files"
grep "^\\./usr/local" "$RUN/files" && fail "files under /usr/local"
[ -z "$(uniq -d "$RUN/files")" ] || fail "in two packages: $(uniq -d "$RUN/files")"

ROOT="$RUN/root"
for d in "$PKG"/*.deb; do dpkg -x "$d" "$ROOT" || fail "dpkg -x $d"; done

# Stripped programs and library, each with its debug file by build id.
for f in usr/bin/tavik-service usr/bin/scomm-sim usr/bin/tavik-peer "usr/lib/$MA/libkrellix.so.1"; do
    file -L "$ROOT/$f" | grep -q ", stripped" || fail "/$f is not stripped"
    id=$(readelf -n "$ROOT/$f" | sed -n 's/.*Build ID: //p')
    debug="$ROOT/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug"
    [ -n "$id" ] && [ -s "$debug" ] || fail "/$f: no debug file for build id \"$id\""
done
# The service keeps /usr/local/lib on its search path (lintian override); the tools need none.
[ "$(readelf -d "$ROOT/usr/bin/tavik-service" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')" = /usr/local/lib ] ||
    fail "tavik-service RUNPATH: $(readelf -d "$ROOT/usr/bin/tavik-service" | grep -E 'R(UN)?PATH')"
readelf -d "$ROOT/usr/bin/tavik-peer" | grep -qE 'R(UN)?PATH' && fail "tavik-peer has a run-time search path"
grep -qx "ExecStart=/usr/bin/tavik-service" "$ROOT/$UNIT_DIR/tavik-service.service" || fail "unit ExecStart"
grep -qx "prefix=/usr" "$ROOT/usr/lib/$MA/pkgconfig/krellix.pc" || fail "krellix.pc prefix"
# Every file the man page names is in the packages.
if command -v man >/dev/null; then
    LC_ALL=C MANWIDTH=200 man -l "$ROOT/usr/share/man/man8/tavik-service.8.gz" 2>/dev/null |
        awk '/^FILES/ { on = 1; next } /^[A-Z]/ { on = 0 } on && $1 ~ /^\// { print $1 }' > "$RUN/man-files"
    [ -s "$RUN/man-files" ] || fail "no FILES in tavik-service(8)"
    while read -r f; do [ -e "$ROOT$f" ] || fail "tavik-service(8) names $f, which no package holds"; done < "$RUN/man-files"
fi

# The unpacked programs with the unpacked library, not one of the build tree.
export LD_LIBRARY_PATH="$ROOT/usr/lib/$MA"
ldd "$ROOT/usr/bin/tavik-service" | grep -q "=> $ROOT/usr/lib/$MA/libkrellix.so.1" ||
    { ldd "$ROOT/usr/bin/tavik-service"; fail "libkrellix not found in the scratch root"; }
SIM="$ROOT/usr/bin/scomm-sim"
SERVICE="$ROOT/usr/bin/tavik-service"
PEER="$ROOT/usr/bin/tavik-peer"
start_session
peer --timeout 20000 request-telemetry || fail "request-telemetry through the unpacked programs"
grep -q "length=40" "$RUN/peer.out" || fail "no 40-octet telemetry reply"
stop_session
echo "PASS: the Debian packages hold what they should and run"
