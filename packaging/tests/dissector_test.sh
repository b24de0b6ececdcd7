#!/bin/sh
# Records a session of the four exchanges with scomm-sim --pcap and checks
# what tshark decodes with the link dissector.
#   dissector_test.sh SCOMM_SIM TAVIK_SERVICE TAVIK_PEER DISSECTOR_LUA
set -u
SIM=$1
SERVICE=$2
PEER=$3
LUA=$4
. "$(dirname "$0")/../../support/rig/session.sh"
command -v tshark >/dev/null || { echo "SKIP: no tshark"; exit 77; }
SHOW_ON_FAILURE="tshark.err"

start_session --pcap lines.pcap --uplink "18 01 C0 2A 00 07"
peer --timeout 20000 request-telemetry || fail "request-telemetry"
peer --timeout 20000 request-command || fail "request-command"
peer --timeout 20000 command 0A 0B 0C || fail "command"
peer --timeout 20000 telemetry --pattern || fail "telemetry"
stop_session

# Wireshark 4.4 (Debian 13) runs no Lua script, the dissector neither, for
# root (3.6, Debian 12, does): as root, tshark runs as nobody, on copies of
# the capture and the dissector that it may read.
DECODE="$RUN/decode"
mkdir "$DECODE"
cp "$LUA" "$DECODE/scomm-link.lua" && cp "$RUN/lines.pcap" "$DECODE/lines.pcap" || fail "copies for tshark"
LUA="$DECODE/scomm-link.lua"
if [ "$(id -u)" -eq 0 ]; then
    chmod 711 "$RUN" && chmod 755 "$DECODE" && chmod 644 "$DECODE"/* || fail "making the copies readable"
    tshark() { HOME="$DECODE" setpriv --reuid=nobody --regid=nogroup --clear-groups tshark "$@"; }
fi
tshark -X lua_script:"$LUA" -r "$DECODE/lines.pcap" -T fields -E separator=' ' \
    -e scomm.direction -e scomm.type -e scomm.length -e scomm.checksum.status \
    -e scomm.ccsds.apid -e scomm.ccsds.type -e scomm.ccsds.seq_flags -e scomm.ccsds.length \
    -e scomm.ccsds.crc.status -e scomm.status > "$RUN/fields.txt" 2> "$RUN/tshark.err" || fail "tshark"
tshark -X lua_script:"$LUA" -r "$DECODE/lines.pcap" -V > "$RUN/verbose.txt" 2>> "$RUN/tshark.err"

expect() { # pattern, what
    grep -Eq -- "$1" "$RUN/$2" || { echo "--- $2"; cat "$RUN/$2"; fail "expected \"$1\" in $2"; }
}
# direction type length checksum-status [CCSDS apid type flags length crc-status] [status]
expect "^0 0x0f 1 1" fields.txt                              # unit telemetry query
expect "^1 0xf0 50 1" fields.txt                             # unit telemetry
expect "^0 0x4b 1 1" fields.txt                              # uplink-command query
expect "^1 0xb4 6 1" fields.txt                              # the uplinked telecommand
expect "^0 0x1e 11 1 0x011a 1 3 4 1" fields.txt              # command frame, CCSDS packet, good CRC
expect "^1 0xe1 2 1 +0xaa8c" fields.txt                      # executed
expect "^0 0x5a 252 1" fields.txt                            # downlink telemetry
expect "^1 0xa5 2 1 +0xaa50" fields.txt                      # accepted
expect "Frame type: Command \\(0x1e\\)" verbose.txt
expect "Frame type: Unit telemetry \\(0xf0\\)" verbose.txt
expect "Checksum status: good \\(1\\)" verbose.txt
expect "Packet type: telecommand \\(1\\)" verbose.txt
if grep -q "Checksum status: bad" "$RUN/verbose.txt"; then fail "a frame of the session decoded with a bad checksum"; fi
echo "PASS: $(wc -l < "$RUN/fields.txt") frames decoded"
