#!/bin/sh
# The benchmark's blocks, briefly, and the two reports that read them: the
# service and both DDS floors come up on their domains (0 to 2, 50 ports
# apart inside the port base rtps-isolate claims), every path is measured
# in every block, and the main table and the side-by-side table print.
#   blocks_test.sh RTPS_ISOLATE TAVIK_BENCH TAVIK_SERVICE
set -eu
isolate=$1
bench=$2
service=$3
dir=$(mktemp -d "${TMPDIR:-/tmp}/tavik-bench-blocks.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cat >"$dir/profiles.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8" ?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <participant profile_name="bench_blocks" is_default_profile="true">
    <rtps><port><portBase>7400</portBase><domainIDGain>50</domainIDGain></port></rtps>
  </participant>
</profiles>
XML
export FASTDDS_DEFAULT_PROFILES_FILE="$dir/profiles.xml" FASTRTPS_DEFAULT_PROFILES_FILE="$dir/profiles.xml"
mkdir "$dir/run"
"$isolate" "$bench" blocks --service "$service" --blocks 2 --n 5 --seconds 0 --dir "$dir/run" --out "$dir/results.txt"
for key in svc dds.none dds.krellix pty pty_to_reply; do
    for request in request_telemetry request_command command telemetry; do
        grep -q "^$key.$request.n 10.000000\$" "$dir/results.txt" || { echo "no 10 round trips of $key.$request" >&2; cat "$dir/results.txt" >&2; exit 1; }
    done
done
grep -q '^ratio.request_telemetry.median ' "$dir/results.txt"
if grep '^fail\.' "$dir/results.txt"; then exit 1; fi
"$bench" report "$dir/results.txt" >"$dir/table.txt"
grep -q 'alternating blocks of 5 round trips' "$dir/table.txt"
"$bench" releases "$dir/results.txt" "$dir/results.txt" --labels "Debian 12, one;Debian 13, other" >"$dir/side.txt"
grep -q 'service request_telemetry median' "$dir/side.txt"
echo "blocks_test: passed"
