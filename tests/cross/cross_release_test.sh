#!/bin/sh
# One bus, two Debian releases. The host's build (Debian 12, Fast DDS 2.9,
# Cyclone DDS 0.10.2) on one network namespace, a Debian 13 build (Fast DDS
# 3.1, Cyclone DDS 0.10.5) made in a fresh Debian 13 root beside it
# (scripts/debian-root: its own mount, PID and network namespaces) on
# another, the two joined by veth ports on a bridge (support/rig/netns.sh).
# Discovery by multicast across the bridge, the bus over UDPv4 only (shared
# memory does not cross machines).
#
# Two buses side by side, each with a port base of its own:
#   bus 12: scomm-sim and tavik-service of Debian 12, served to Debian 13's
#           tavik-peer, bus-console (a ground console) and tavik-peer watch
#           (the live view), and to cyclone-ground of both releases;
#   bus 13: the same the other way round.
# On each bus the console and the live view run throughout; tavik-peer,
# then the server's release's cyclone-ground, then the other's make all
# four exchanges, one client after the other. Checked for each client and
# exchange: the octets the unit got (exact), the reply against what the unit
# sent (exact; the telecommands in the queue's order), each exit status; for
# the console, every reply the service published reached it exactly once,
# and nothing addressed to it; for the live view, the replies counted, round
# trips paired, the unit's last telemetry decoded, the requests seen. A
# reader that has just joined can miss what was written before the writer
# matched it: the live view a new peer's first messages, a new peer the
# reply to its first request_command; those are sent again by a new
# tavik-peer, a few times at most, and the run says so (cyclone-ground asks
# its telemetry query and its request_command again itself). Prints the
# matrix; exit 0 when every cell passes and everything stopped cleanly.
#   cross_release_test.sh BUILD_DIR    (as root; BUILD_DIR: the host's build
#                                       with tavik-service, scomm-sim,
#                                       tavik-peer, cyclone-ground, bus-console)
# TAVIK_CROSS_HOLD: seconds the Debian 13 root may live (default 1800).
# TAVIK_CROSS_ROUNDS: the buses this many times in the one root (default 1).
set -u
BUILD=$(cd "$1" && pwd)
TREE=$(cd "$(dirname "$0")/../.." && pwd)
SIM=$BUILD/tools/scomm-sim
SERVICE=$BUILD/tavik-service
PEER=$BUILD/tools/tavik-peer
. "$TREE/support/rig/session.sh"
. "$TREE/support/rig/netns.sh"
HOLD=${TAVIK_CROSS_HOLD:-1800}
case "$HOLD" in '' | *[!0-9]*) fail "TAVIK_CROSS_HOLD is not a number of seconds" ;; esac
ROUNDS=${TAVIK_CROSS_ROUNDS:-1}
case "$ROUNDS" in '' | 0 | *[!0-9]*) fail "TAVIK_CROSS_ROUNDS is not a number of rounds" ;; esac

ROOT_DIR=/tmp/cross               # the test's folder inside the root
ROOT_BUILD=/src/tavik-service/build-cross
ROOT_RUN=                         # scripts/debian-root
ROOT_PID=                         # the Debian 13 side's holding process (host's id)
ROOTFS=
# Every process of this run on the host carries it (the cleanup finds them
# so, however they were started; the root's end takes those in the root).
export TAVIK_CROSS_RUN="$RUN"
SHOW_ON_FAILURE="root.out"
# Two port bases of this run's own, 1000 apart (each bus uses fewer than 50 ports).
BASE12=$((20000 + ($$ % 20) * 2000))
BASE13=$((BASE12 + 1000))
# The unit's uplink queue: one telecommand for each request_command.
TELECOMMANDS=$(awk 'BEGIN { for (i = 1; i <= 12; i++) printf "1801c02a%04x ", i }')
COMMAND_FRAME="EB 90 1E 00 0B 11 1A C0 00 00 04 0A 0B 0C 6A 34 D7"
PATTERN=$(awk 'BEGIN { for (i = 0; i < 252; i++) printf "%02X", i }')
DOWNLINK_FRAME=$(awk 'BEGIN { printf "EB 90 5A 00 FC"; for (i = 0; i < 252; i++) printf " %02X", i; printf " E0" }')

# alive PID: a child of this shell that has not ended (one that ended stays
# a zombie, which kill -0 still finds, until it is waited for).
alive() {
    state=$(sed 's/.*) //' "/proc/$1/stat" 2> /dev/null | cut -c 1)
    [ -n "$state" ] && [ "$state" != Z ]
}

cross_cleanup() {
    if [ -n "$ROOT_RUN" ] && alive "$ROOT_RUN"; then
        # Ended as on an interrupt: the root's namespaces take every process
        # left in them, its mounts and its folder.
        kill -TERM "$ROOT_RUN"
        end=$(($(now_tenths) + 300))
        while alive "$ROOT_RUN" && [ "$(now_tenths)" -lt "$end" ]; do sleep 0.1; done
        kill -KILL "$ROOT_RUN" 2> /dev/null
    fi
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        [ "$pid" = "$$" ] && continue
        { tr '\0' '\n' < "$environ"; } 2> /dev/null | grep -q -x -F "TAVIK_CROSS_RUN=$RUN" && kill -KILL "$pid" 2> /dev/null
    done
    net_cleanup
}

port_base() {
    if [ "$1" = 12 ]; then echo "$BASE12"; else echo "$BASE13"; fi
}
# bin SIDE PROGRAM: the program of side 12 (the host) or 13 (the root).
bin() {
    if [ "$1" = 12 ]; then echo "$BUILD/$2"; else echo "$ROOT_BUILD/$2"; fi
}
# here SIDE PATH: where the host finds the side's PATH.
here() {
    if [ "$1" = 12 ]; then echo "$2"; else echo "$ROOTFS$2"; fi
}
side_dir() {
    if [ "$1" = 12 ]; then echo "$RUN/side12"; else echo "$ROOT_DIR"; fi
}

# run_on SIDE BUS DIR COMMAND...: execs COMMAND in DIR on SIDE (its network
# namespace; for 13 the root's namespaces and files) on BUS.
run_on() {
    side=$1 bus=$2 dir=$3
    shift 3
    base=$(port_base "$bus")
    # Cyclone: multicast for participant discovery alone; its readers then
    # announce unicast locators only, as Fast DDS's do.
    uri="<CycloneDDS><Domain id=\"any\"><General><AllowMulticast>spdp</AllowMulticast></General>"
    uri="$uri<Discovery><Ports><Base>$base</Base></Ports></Discovery></Domain></CycloneDDS>"
    profile="$(side_dir "$side")/bus$bus.xml"
    if [ "$side" = 12 ]; then
        cd "$dir" || exit 126
        exec ip netns exec "$NET-d12" env FASTDDS_DEFAULT_PROFILES_FILE="$profile" \
            FASTRTPS_DEFAULT_PROFILES_FILE="$profile" CYCLONEDDS_URI="$uri" "$@"
    fi
    exec nsenter -t "$ROOT_PID" -m -p -n -r -w env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 FASTDDS_DEFAULT_PROFILES_FILE="$profile" FASTRTPS_DEFAULT_PROFILES_FILE="$profile" \
        CYCLONEDDS_URI="$uri" sh -c 'cd "$1" && shift && exec "$@"' in-dir "$dir" "$@"
}

# start SIDE BUS DIR NAME COMMAND...: in the background, output in W/NAME.out
# and .err; its process in W/NAME.pid (for 13, nsenter's, whose child it is).
start() {
    side=$1 bus=$2 dir=$3 name=$4
    shift 4
    (run_on "$side" "$bus" "$dir" "$@") > "$W/$name.out" 2> "$W/$name.err" &
    echo "$side $!" > "$W/$name.pid"
}

# stop NAME: SIGTERM, then its exit status (bounded: 15 s, then SIGKILL).
stop() {
    read -r side pid < "$W/$1.pid"
    target=$pid
    if [ "$side" = 13 ]; then
        target=$(pgrep -P "$pid")
        [ -n "$target" ] || target=$pid
    fi
    kill -TERM "$target" 2> /dev/null
    end=$(($(now_tenths) + 150))
    while alive "$pid" && [ "$(now_tenths)" -lt "$end" ]; do sleep 0.1; done
    kill -KILL "$target" "$pid" 2> /dev/null
    wait "$pid"
}

# octets LOG HEAD: the octets of each of LOG's lines holding HEAD, one line each.
octets() {
    awk -v head="$2" 'index($0, head) { print substr($0, index($0, "| ") + 2) }' "$1"
}
# all_are LOG HEAD FRAME: at least one such line, and every one is FRAME.
all_are() {
    octets "$1" "$2" > "$W/octets"
    [ -s "$W/octets" ] && ! grep -q -v -x -F "$3" "$W/octets"
}
# housekeeping LOG: the 40 housekeeping octets of each unit telemetry (data
# octets 8..47 of its frame), lower-case hex, one line each.
housekeeping() {
    octets "$1" "TX unit-telemetry" | awk '{ s = ""; for (i = 14; i <= 53; i++) s = s $i; print tolower(s) }'
}
# telecommands LOG: the telecommand of each uplinked-command frame.
telecommands() {
    octets "$1" "TX uplinked-command" |
        awk '{ n = (index("0123456789ABCDEF", substr($5, 1, 1)) - 1) * 16 + index("0123456789ABCDEF", substr($5, 2, 1)) - 1
               s = ""; for (i = 6; i < 6 + n; i++) s = s $i; print tolower(s) }'
}

# cell: the verdict of one check, "pass" or what failed.
verdict() {
    if [ -z "$1" ]; then echo pass; else echo "FAIL:$1"; fi
}

# exchange_cells LOG CLIENT_OUT KIND K STATUS...: the four cells of client
# number K (1..3) from its share of the unit's log and its output.
# KIND: peer (JSON lines) or cyclone (RX lines).
exchange_cells() {
    log=$1 out=$2 kind=$3 k=$4
    shift 4
    if [ "$kind" = peer ]; then
        hk=$(sed -n 's/.*"type":"telemetry","length":40,"payload":"\([0-9a-f]*\)".*/\1/p' "$out")
        tc=$(sed -n 's/.*"type":"command","length":6,"payload":"\([0-9a-f]*\)".*/\1/p' "$out")
    else
        hk=$(sed -n 's/^RX Telemetry source=Vorhal_Node dest=Quenta_Node type=telemetry extra1= extra2= payload=\([0-9A-F]*\)$/\1/p' "$out" | tr 'A-F' 'a-f')
        tc=$(sed -n 's/^RX Command source=Vorhal_Node dest=Quenta_Node type=command extra1= extra2= payload=\([0-9A-F]*\)$/\1/p' "$out" | tr 'A-F' 'a-f')
    fi
    # The telecommand the unit sent last in this client's share (the queue's
    # order is checked for the whole window). cyclone-ground asks a
    # request_command again when its reply is lost: then the one reply it
    # got is one of the share's telecommands, a telecommand for each time
    # it asked.
    share=$(telecommands "$log")
    want_tc=$(echo "$share" | tail -n 1)
    tc_asked=$(grep -c '^TX Command type=request_command' "$out")
    if [ "$kind" = cyclone ] && [ "$tc_asked" -gt 1 ] && [ "$(echo "$tc" | wc -l)" -eq 1 ] &&
        echo "$share" | grep -q -x -F "$tc" && [ "$(echo "$share" | wc -l)" -eq "$tc_asked" ]; then
        want_tc=$tc
    fi
    why=
    [ "$1" -eq 0 ] || why="$why exit-$1"
    all_are "$log" "RX telemetry-query" "EB 90 0F 00 01 A5 B5" || why="$why query-octets"
    { [ -n "$hk" ] && [ "$(echo "$hk" | wc -l)" -eq 1 ] && housekeeping "$log" | grep -q -x -F "$hk"; } ||
        why="$why reply-not-the-unit's"
    printf '%s|' "$(verdict "$why")"
    why=
    [ "${2:-$1}" -eq 0 ] || why="$why exit-${2:-$1}"
    all_are "$log" "RX uplink-query" "EB 90 4B 00 01 A5 F1" || why="$why query-octets"
    { [ -n "$tc" ] && [ "$tc" = "$want_tc" ]; } || why="$why reply-$tc-not-$want_tc"
    printf '%s|' "$(verdict "$why")"
    why=
    [ "${3:-$1}" -eq 0 ] || why="$why exit-${3:-$1}"
    { all_are "$log" "RX command 0x1E" "$COMMAND_FRAME" && [ "$(wc -l < "$W/octets")" -eq 1 ]; } || why="$why command-octets"
    grep -q "TX execution-report 0xE1 len=2 code=0x8C (executed)" "$log" || why="$why not-executed"
    printf '%s|' "$(verdict "$why")"
    why=
    [ "${4:-$1}" -eq 0 ] || why="$why exit-${4:-$1}"
    { all_are "$log" "RX downlink-telemetry" "$DOWNLINK_FRAME" && [ "$(wc -l < "$W/octets")" -eq 1 ]; } ||
        why="$why frame-octets"
    grep -q "TX downlink-ack 0xA5 len=2 code=0x50 (accepted)" "$log" || why="$why not-accepted"
    printf '%s\n' "$(verdict "$why")"
}

# wait_after LOG FROM TEXT TENTHS: until a line after line FROM of LOG holds TEXT.
wait_after() {
    end=$(($(now_tenths) + $4))
    until tail -n +"$(($2 + 1))" "$1" | grep -q "$3"; do
        [ "$(now_tenths)" -gt "$end" ] && return 1
        sleep 0.1
    done
}

label() {
    if [ "$1" = 12 ]; then echo "Debian 12 (Fast DDS $FASTDDS12)"; else echo "Debian 13 (Fast DDS $FASTDDS13)"; fi
}
cyclone_label() {
    if [ "$1" = 12 ]; then echo "cyclone-ground, Cyclone DDS $CYCLONE12 (Debian 12)"; else
        echo "cyclone-ground, Cyclone DDS $CYCLONE13 (Debian 13)"; fi
}

# serve S C R: bus S, the service of release S, the clients of release C and
# both cyclone-grounds, round R. Rows into $RUN/rR/rows.S: SERVICE|CLIENT|four
# cells; what is worth saying into $RUN/rR/notes.S.
serve() {
    s=$1 c=$2 r=$3
    W="$RUN/r$r/bus$s"
    mkdir -p "$W"
    rows="$RUN/r$r/rows.$s"
    notes="$RUN/r$r/notes.$s"
    : > "$rows"
    server_dir="$(side_dir "$s")/unit$s-$r"
    mkdir -p "$(here "$s" "$server_dir")"
    log="$(here "$s" "$server_dir")/sim.log"
    tools=$(label "$c" | sed 's/ (.*//')
    none() {
        for client in "tavik-peer, $tools" "bus-console, $tools" "tavik-peer watch, $tools" \
            "$(cyclone_label "$s")" "$(cyclone_label "$c")"; do
            echo "$(label "$s")|$client|FAIL:$1|FAIL:$1|FAIL:$1|FAIL:$1" >> "$rows"
        done
        show_files
    }
    show_files() {
        for f in sim.out service.out service.err console.out console.err watch.err warmup.err; do
            [ -s "$W/$f" ] && { echo "--- bus $s: $f"; tail -n 30 "$W/$f"; }
        done
        [ -s "$log" ] && { echo "--- bus $s: sim.log"; tail -n 30 "$log"; }
    }
    uplinks=
    for t in $TELECOMMANDS; do uplinks="$uplinks --uplink $t"; done
    # shellcheck disable=SC2086 # one option and value a word
    start "$s" "$s" "$server_dir" sim "$(bin "$s" tools/scomm-sim)" --log sim.log $uplinks
    wait_for "$W/sim.out" "scomm-sim: ready" 150 || { none no-unit; return; }
    start "$s" "$s" "$server_dir" service "$(bin "$s" tavik-service)"
    wait_for "$W/service.out" "S_COMM UART initialized" 150 || { none no-service; return; }
    client_dir=$(side_dir "$c")
    start "$c" "$s" "$client_dir" console "$(bin "$c" tests/net/bus-console)" listen Ground_Console
    start "$c" "$s" "$client_dir" watch "$(bin "$c" tools/tavik-peer)" --json watch --interval 200
    wait_for "$W/console.out" "^sent " 300 || { none console-found-no-service; return; }

    # Until the console and the live view receive the service's replies:
    # from then on they miss none (a reader that joins later than a
    # publication is sent nothing of it). A few queries at most.
    n=0
    while :; do
        (run_on "$c" "$s" "$client_dir" "$(bin "$c" tools/tavik-peer)" --json --timeout 10000 request-telemetry) \
            >> "$W/warmup.out" 2>> "$W/warmup.err"
        end=$(($(now_tenths) + 30))
        until { grep -q " Telemetry Quenta_Node telemetry " "$W/console.out" &&
            grep -q '"type":"telemetry","direction":"from_service"' "$W/watch.out"; } ||
            [ "$(now_tenths)" -gt "$end" ]; do
            sleep 0.1
        done
        grep -q " Telemetry Quenta_Node telemetry " "$W/console.out" &&
            grep -q '"type":"telemetry","direction":"from_service"' "$W/watch.out" && break
        n=$((n + 1))
        [ "$n" -ge 8 ] && { none "console-or-view-unmatched-after-$n-queries"; return; }
    done
    window=$(wc -l < "$log")
    console_from=$(wc -l < "$W/console.out")

    # The clients, one after the other, each with its share of the unit's log.
    k=1
    for client in peer "cyclone$s" "cyclone$c"; do
        from=$(wc -l < "$log")
        out="$W/$client.out"
        case "$client" in
        peer)
            st=
            for step in request-telemetry request-command "command 0A 0B 0C" "telemetry --pattern"; do
                asked=0
                while :; do
                    # shellcheck disable=SC2086 # the step's words
                    (run_on "$c" "$s" "$client_dir" "$(bin "$c" tools/tavik-peer)" --json --timeout 20000 $step) \
                        >> "$out" 2>> "$W/$client.err"
                    status=$?
                    asked=$((asked + 1))
                    # A new tavik-peer's first request_command can lose its
                    # reply: written before the service's writer has matched
                    # the peer's reader (tavik-peer asks only a telemetry
                    # query again). Status 3 while the unit did send its
                    # telecommand is that: asked again by a new peer, twice
                    # at most, and said.
                    [ "$step" = request-command ] && [ "$status" -eq 3 ] && [ "$asked" -lt 3 ] &&
                        [ "$(tail -n +"$((from + 1))" "$log" | grep -c "TX uplinked-command")" -ge "$asked" ] || break
                    echo "round $r, bus $s: tavik-peer's request_command reply lost (exit 3, the unit sent the telecommand); asked again" >> "$notes"
                    # Only the last reply counts.
                    sed -i '/"type":"command","length":6,/d' "$out"
                done
                st="$st $status"
            done
            kind=peer
            name="tavik-peer, $tools"
            ;;
        *)
            side=${client#cyclone}
            (run_on "$side" "$s" "$(side_dir "$side")" "$(bin "$side" tests/interop/cyclone-ground)" --wait 20000 \
                request-telemetry request-command command "0A 0B 0C" telemetry "$PATTERN") > "$out" 2> "$W/$client.err"
            st=$?
            kind=cyclone
            name=$(cyclone_label "$side")
            ;;
        esac
        # The downlink frame is the last step: its acknowledgement ends the share.
        wait_after "$log" "$from" "TX downlink-ack" 100
        tail -n +"$((from + 1))" "$log" > "$W/$client.log"
        # shellcheck disable=SC2086 # the exit statuses, a word each
        echo "$(label "$s")|$name|$(exchange_cells "$W/$client.log" "$out" "$kind" "$k" $st)" >> "$W/$client.row"
        again=$(grep -c "^TX Telemetry .*(again: no reply" "$out")
        [ "$again" -eq 0 ] ||
            echo "round $r, bus $s: $name asked its telemetry query again $again time(s) (its reply was lost)" >> "$notes"
        again=$(grep -c "^TX Command .*(again: no reply" "$out")
        [ "$again" -eq 0 ] ||
            echo "round $r, bus $s: $name asked its request_command again $again time(s) (its reply was lost; the console got it)" >> "$notes"
        k=$((k + 1))
    done

    # What the service published in the window, against the console.
    tail -n +"$((window + 1))" "$log" > "$W/window.log"
    sent=$(telecommands "$W/window.log" | tr '\n' ' ')
    case "$TELECOMMANDS" in "$sent"*) ;; *) echo "round $r, bus $s: the unit's telecommands went out as [$sent], not in the queue's order" >> "$RUN/stops" ;; esac
    { housekeeping "$W/window.log" | sed 's/^/Telemetry /'
      telecommands "$W/window.log" | sed 's/^/Command /'; } | sort > "$W/published"
    end=$(($(now_tenths) + 100))
    while :; do
        tail -n +"$((console_from + 1))" "$W/console.out" |
            awk '$3 == "Quenta_Node" && ($2 == "Telemetry" && $4 == "telemetry" || $2 == "Command" && $4 == "command") { print $2, $5 }' |
            sort > "$W/received"
        cmp -s "$W/published" "$W/received" && break
        [ "$(now_tenths)" -gt "$end" ] && break
        sleep 0.1
    done
    why_t=
    why_c=
    [ "$(grep -c '^Telemetry' "$W/published")" -ge 3 ] || why_t=" $(grep -c '^Telemetry' "$W/published")-published"
    [ "$(grep -c '^Command' "$W/published")" -ge 3 ] || why_c=" $(grep -c '^Command' "$W/published")-published"
    diff_t=$(grep '^Telemetry' "$W/published" | diff - "$W/received" | grep -c '^[<>] Telemetry')
    diff_c=$(grep '^Command' "$W/published" | diff - "$W/received" | grep -c '^[<>] Command')
    [ "$diff_t" -eq 0 ] || why_t="$why_t $diff_t-replies-differ"
    [ "$diff_c" -eq 0 ] || why_c="$why_c $diff_c-replies-differ"
    console_cells="$(verdict "$why_t")|$(verdict "$why_c")"

    # The live view's last refresh once the window's publications are in.
    replies_t=$(grep -c '^Telemetry' "$W/published")
    replies_c=$(grep -c '^Command' "$W/published")
    view_cells() {
        v=$(tail -n 1 "$W/watch.out")
        last=$(grep "TX unit-telemetry" "$log" | tail -n 1)
        rssi=$(echo "$last" | sed -n 's/.* rssi=\(-*[0-9]*\)dBm .*/\1/p')
        doppler=$(echo "$last" | sed -n 's/.* doppler=\([-+]*[0-9]*\)Hz .*/\1/p' | tr -d +)
        volts=$(echo "$last" | sed -n 's/.* bus=\([0-9]*\)mV.*/\1/p')
        total() {
            echo "$v" | sed -n "s/.*\"topic\":\"$1\",\"type\":\"$2\",\"direction\":\"$3\",\"per_second\":[0-9.]*,\"total\":\([0-9]*\).*/\1/p"
        }
        answered() {
            echo "$v" | sed -n "s/.*\"request\":\"$1\",\"reply\":\"$2\",\"answered\":\([0-9]*\).*/\1/p"
        }
        why=
        [ "$(total Telemetry telemetry from_service)" -ge "$replies_t" ] 2> /dev/null || why="$why replies-counted"
        [ "$(answered request_telemetry telemetry)" -ge 1 ] 2> /dev/null || why="$why no-round-trip"
        echo "$v" | grep -q "\"rssi_dbm\":$rssi,\"doppler_hz\":$doppler,\"bus_mv\":$volts," || why="$why unit-telemetry"
        printf '%s|' "$(verdict "$why")"
        why=
        [ "$(total Command command from_service)" -ge "$replies_c" ] 2> /dev/null || why="$why replies-counted"
        [ "$(answered request_command command)" -ge 1 ] 2> /dev/null || why="$why no-round-trip"
        printf '%s|' "$(verdict "$why")"
        why=
        [ "$(total Command command to_service)" -ge 1 ] 2> /dev/null || why="$why not-seen"
        printf '%s|' "$(verdict "$why")"
        why=
        [ "$(total Telemetry telemetry to_service)" -ge 1 ] 2> /dev/null || why="$why not-seen"
        printf '%s\n' "$(verdict "$why")"
    }
    # A new participant's first messages may go out before the live view has
    # matched its writer (the bus keeps nothing for a late reader): what the
    # view has not seen of the clients' requests, tavik-peer sends again, a
    # few times at most (spare telecommands are queued for it).
    more=0
    while :; do
        end=$(($(now_tenths) + 30))
        until ! view_cells | grep -q FAIL || [ "$(now_tenths)" -gt "$end" ]; do sleep 0.2; done
        watch_row=$(view_cells)
        echo "$watch_row" | grep -q FAIL || break
        [ "$more" -ge 5 ] && break
        i=1
        for step in request-telemetry request-command "command 0A 0B 0C" "telemetry --pattern"; do
            if echo "$watch_row" | cut -d'|' -f "$i" | grep -q FAIL; then
                # shellcheck disable=SC2086 # the step's words
                (run_on "$c" "$s" "$client_dir" "$(bin "$c" tools/tavik-peer)" --json --timeout 10000 $step) \
                    >> "$W/again.out" 2>> "$W/again.err"
            fi
            i=$((i + 1))
        done
        more=$((more + 1))
    done
    [ "$more" -eq 0 ] || echo "round $r, bus $s: the live view saw every exchange after $more more rounds of tavik-peer" >> "$notes"

    # Everything ends cleanly: the console and the view, the service, the unit.
    stop watch || watch_row=$(echo "$watch_row" | sed "s/pass/FAIL:watch-exit-$?/g")
    stop console || console_cells=$(echo "$console_cells" | sed "s/pass/FAIL:console-exit-$?/g")
    grep -q "^end received=[0-9]* mine=0$" "$W/console.out" ||
        console_cells=$(echo "$console_cells" | sed "s/pass/FAIL:addressed-to-console/g")
    stop service || echo "round $r, bus $s: tavik-service exit status $? on SIGTERM" >> "$RUN/stops"
    stop sim || echo "round $r, bus $s: scomm-sim exit status $? on SIGTERM" >> "$RUN/stops"
    if grep -q "not matched" "$W/service.out"; then
        echo "round $r, bus $s: the service logged endpoints not matched:" >> "$RUN/stops"
        grep "not matched" "$W/service.out" >> "$RUN/stops"
    fi
    cat "$W/peer.row" >> "$rows"
    echo "$(label "$s")|bus-console, $tools|$console_cells|n/a|n/a" >> "$rows"
    echo "$(label "$s")|tavik-peer watch, $tools|$watch_row" >> "$rows"
    cat "$W/cyclone$s.row" "$W/cyclone$c.row" >> "$rows"
    grep -q FAIL "$rows" && show_files
    for f in peer cyclone12 cyclone13; do
        grep -q FAIL "$W/$f.row" && { echo "--- bus $s: $f"; cat "$W/$f.out" "$W/$f.err" "$W/$f.log"; }
    done
    return 0
}

[ "$(id -u)" -eq 0 ] || net_skip "needs root (network namespaces, the Debian 13 root)"
command -v nsenter > /dev/null || net_skip "no nsenter (util-linux)"
for p in "$SIM" "$SERVICE" "$PEER" "$BUILD/tests/interop/cyclone-ground" "$BUILD/tests/net/bus-console"; do
    [ -x "$p" ] || fail "$p is not built"
done
t0=$(now_tenths)
net_setup
CLEANUP_HOOK=cross_cleanup
net_host d12 10.231.0.1
mkdir -p "$RUN/side12"

# The Debian 13 side: a fresh root, Debian 13's packages, the programs built;
# it is found by the token among the host's processes.
TOKEN="cross-$$-$(now_tenths)"
TAVIK_CROSS_TOKEN=$TOKEN TAVIK_DEBIAN_ROOT_TIMEOUT=$((HOLD + 60)) "$TREE/scripts/debian-root" --release 13 --setup -- \
    sh tests/cross/debian13_side.sh "$ROOT_DIR" "$HOLD" > "$RUN/root.out" 2>&1 &
ROOT_RUN=$!
end=$(($(now_tenths) + HOLD * 10))
until grep -q "^cross: Debian 13 side ready in process [0-9]*$" "$RUN/root.out"; do
    alive "$ROOT_RUN" || fail "the Debian 13 root ended before its side was ready"
    [ "$(now_tenths)" -gt "$end" ] && fail "the Debian 13 side was not ready within $HOLD s"
    sleep 0.2
done
t1=$(now_tenths)
in_root=$(sed -n 's/^cross: Debian 13 side ready in process \([0-9]*\)$/\1/p' "$RUN/root.out")
for status in /proc/[0-9]*/status; do
    pid=${status#/proc/}
    pid=${pid%/status}
    [ "$(awk '/^NSpid:/ && NF > 2 { print $NF }' "$status" 2> /dev/null)" = "$in_root" ] || continue
    tr '\0' '\n' < "/proc/$pid/environ" 2> /dev/null | grep -q -x -F "TAVIK_CROSS_TOKEN=$TOKEN" || continue
    ROOT_PID=$pid
done
[ -n "$ROOT_PID" ] || fail "the Debian 13 side's process $in_root is not found"
ROOTFS=/proc/$ROOT_PID/root
net_host_of_process d13 "$ROOT_PID" 10.231.0.2

FASTDDS12=$(dpkg-query -W -f '${Version}' libfastrtps-dev | sed 's/[+~-].*//')
CYCLONE12=$(dpkg-query -W -f '${Version}' cyclonedds-dev | sed 's/[+~-].*//')
FASTDDS13=$(chroot "$ROOTFS" dpkg-query -W -f '${Version}' libfastdds-dev | sed 's/[+~-].*//')
CYCLONE13=$(chroot "$ROOTFS" dpkg-query -W -f '${Version}' cyclonedds-dev | sed 's/[+~-].*//')

# Each bus's profile on both sides: UDPv4 only, its port base.
for bus in 12 13; do
    base=$(port_base "$bus")
    sed "s|<rtps>|<rtps><port><portBase>$base</portBase></port>|" "$BUILD/profiles/udp-only.xml" > "$RUN/side12/bus$bus.xml"
    cp "$RUN/side12/bus$bus.xml" "$ROOTFS$ROOT_DIR/bus$bus.xml"
done

# The two buses side by side, ROUNDS times (each round with a new unit,
# service, console and view on each).
round=1
while [ "$round" -le "$ROUNDS" ]; do
    mkdir -p "$RUN/r$round"
    (serve 12 13 "$round") > "$RUN/r$round/serve12.out" 2>&1 &
    SERVE12=$!
    (serve 13 12 "$round") > "$RUN/r$round/serve13.out" 2>&1 &
    SERVE13=$!
    # Each bus's steps are bounded; this bounds them together (3 minutes).
    end=$(($(now_tenths) + 1800))
    while alive "$SERVE12" || alive "$SERVE13"; do
        [ "$(now_tenths)" -gt "$end" ] && fail "round $round: the buses did not finish within 180 s"
        sleep 0.2
    done
    wait "$SERVE12"
    wait "$SERVE13"
    round=$((round + 1))
done
t2=$(now_tenths)

# The root released: it ends, unmounts and removes its folder.
: > "$ROOTFS$ROOT_DIR/release"
end=$(($(now_tenths) + 600))
while alive "$ROOT_RUN"; do
    [ "$(now_tenths)" -gt "$end" ] && fail "the Debian 13 root did not end within 60 s of its release"
    sleep 0.2
done
wait "$ROOT_RUN"
root_status=$?
ROOT_RUN=
t3=$(now_tenths)

matrix() {
    echo "| service | client | request_telemetry | request_command | command | telemetry |"
    echo "|---|---|---|---|---|---|"
    sed 's/|/ | /g; s/^/| /; s/$/ |/' "$RUN/r$1/rows.12" "$RUN/r$1/rows.13"
}
matrix 1
ok=yes
passed=0
round=1
while [ "$round" -le "$ROUNDS" ]; do
    if grep -q FAIL "$RUN/r$round/rows.12" "$RUN/r$round/rows.13"; then
        ok=no
        echo "--- round $round"
        matrix "$round"
        cat "$RUN/r$round/serve12.out" "$RUN/r$round/serve13.out"
    else
        passed=$((passed + 1))
    fi
    cat "$RUN/r$round"/notes.* 2> /dev/null
    round=$((round + 1))
done
echo "cross-release: every cell passed in $passed of $ROUNDS round(s)"
echo "cross-release: the Debian 13 root and its build $(((t1 - t0) / 10)) s, the buses $(((t2 - t1) / 10)) s" \
    "($ROUNDS round(s)), the root's end $(((t3 - t2) / 10)) s; in all $(((t3 - t0) / 10)) s"
grep '^debian-root: ' "$RUN/root.out"
[ -s "$RUN/stops" ] && { ok=no; cat "$RUN/stops"; }
[ "$root_status" -eq 0 ] || { ok=no; echo "the Debian 13 root ended with status $root_status"; tail -n 20 "$RUN/root.out"; }
[ "$ok" = yes ] || fail "not every cell passed"
echo "PASS"
