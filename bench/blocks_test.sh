#!/bin/sh
# The benchmark's blocks, briefly, and the two reports that read them: the
# service and both DDS floors come up on their domains (0 to 2, 50 ports
# apart inside the port base rtps-isolate claims), every path is measured
# in every block, and the main table and the side-by-side table print. Then
# the fan-out's round of blocks: further readers of the service and of the
# filtered floor, each path's ratios, and the report's rows for both.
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
mkdir "$dir/fan"
"$isolate" "$bench" fanout --service "$service" --n 5 --seconds 0 --readers 2 --blocks 1 --block-n 10 \
    --block-seconds 0 --dir "$dir/fan" --out "$dir/fan.txt"
for key in fanblocks.readers2 fanblocks.slow fanblocks.floor.readers2 fanblocks.floor.slow; do
    grep -q "^$key.request_telemetry.median_ratio.median " "$dir/fan.txt" || { echo "no ratio of $key" >&2; cat "$dir/fan.txt" >&2; exit 1; }
    grep -q "^$key.request_telemetry.added_us.median " "$dir/fan.txt" || { echo "no growth of $key" >&2; exit 1; }
done
if grep '^fail\.' "$dir/fan.txt"; then exit 1; fi
"$bench" report "$dir/fan.txt" >"$dir/fan-table.txt"
grep -q '^| floor, 2 further .* median [+-][0-9]* us' "$dir/fan-table.txt" || { cat "$dir/fan-table.txt" >&2; exit 1; }
grep -q '^| floor, 1 slow ' "$dir/fan-table.txt"
echo "blocks_test: passed"
