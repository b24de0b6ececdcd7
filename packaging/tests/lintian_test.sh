#!/bin/sh
# lintian, Debian's package checker, on every package: no error and no
# warning (an override only with a comment saying why: debian/*.lintian-overrides).
#   lintian_test.sh PACKAGE_DIR
set -u
PKG=$1
command -v lintian >/dev/null || { echo "SKIP: no lintian"; exit 77; }
ls "$PKG"/*.deb > /dev/null 2>&1 || { echo "FAIL: no packages in $PKG"; exit 1; }
out=$(lintian --allow-root --no-cfg --fail-on error,warning --display-level ">=warning" "$PKG"/*.deb 2>&1)
status=$?
[ -n "$out" ] && printf '%s\n' "$out"
if [ "$status" -ne 0 ] || printf '%s\n' "$out" | grep -q '^[EW]:'; then
    echo "FAIL: lintian (exit status $status)"
    exit 1
fi
echo "PASS: lintian reports nothing on $(ls "$PKG"/*.deb | wc -l) packages"
