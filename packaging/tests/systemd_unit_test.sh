#!/bin/sh
# systemd-analyze verify on the unit, with ExecStart pointed at the built
# program (the installed path need not exist here), and the settings an
# operator relies on.
#   systemd_unit_test.sh UNIT_FILE TAVIK_SERVICE
set -u
UNIT=$1
SERVICE=$2
command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze"; exit 77; }
dir=$(mktemp -d /tmp/tavik-unit-XXXXXX)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$SERVICE|" "$UNIT" > "$dir/tavik-service.service"
systemd-analyze verify "$dir/tavik-service.service" || { echo "FAIL: systemd-analyze verify"; exit 1; }
for setting in Type=notify WatchdogSec=20 Restart=always StartLimitIntervalSec=0 KillSignal=SIGTERM NoNewPrivileges=yes ProtectSystem=strict \
               DevicePolicy=closed SupplementaryGroups=dialout User=tavik WorkingDirectory=/etc/tavik-service; do
    grep -q "^$setting\$" "$UNIT" || { echo "FAIL: the unit lacks $setting"; exit 1; }
done
echo "PASS: unit verifies"
