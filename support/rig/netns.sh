# Hosts on a network of their own for the tests that take the bus from one
# computer to another: network namespaces, each with one veth port on a
# bridge that sits in a namespace of its own (the switch), addresses in
# 10.231.0.0/16; nothing leaves the machine. Source after session.sh. Needs
# root: net_setup skips the test (exit 77) with the reason where namespaces
# or veth pairs are not allowed.
#
#   net_setup                 the switch; hosts are named "$NET-NAME"
#   net_host NAME ADDR...     a host: eth0 with ADDR/16 (and more addresses)
#   net_host_of_process NAME PID ADDR...  the same made of PID's namespace
#   net_no_multicast NAME     nftables on NAME drop all multicast in and out
#   net_multicast_sent NAME   UDP multicast packets NAME tried to send since
#   on_host "$NET-NAME" ...   (session.sh) a command on a host
#   net_unit_and_peer PROFILE two hosts, "unit" (SERVICE_HOST) and "peer"
#                             (PEER_HOST), the bus over the UDP PROFILE
#   start_server NAME PROFILES  Discovery Server NAME (a participant profile
#                             of PROFILES) on host "servers"; pid in SERVER_PID

NET=tv$$
NET_HOSTS=

net_skip() {
    echo "SKIP: $*"
    exit 77
}

net_cleanup() {
    net_delay_cleanup
    for h in $NET_HOSTS; do
        ip netns del "$NET-$h" 2>/dev/null
    done
    ip netns del "$NET-switch" 2>/dev/null
}

net_setup() {
    [ "$(id -u)" -eq 0 ] || net_skip "needs root for ip netns"
    command -v ip > /dev/null || net_skip "no ip command (iproute2)"
    CLEANUP_HOOK=net_cleanup
    ip netns add "$NET-switch" 2> /dev/null || net_skip "ip netns add not allowed here"
    ip -n "$NET-switch" link add br0 type bridge || net_skip "bridges not allowed here"
    ip -n "$NET-switch" link set br0 up
}

net_host() {
    name=$1
    shift
    ip netns add "$NET-$name" || fail "namespace $NET-$name"
    net_wire "$name" "$@"
}

# net_host_of_process NAME PID ADDR...: the network namespace process PID is
# in (a Debian root's, say) becomes host NAME, wired as net_host wires one.
net_host_of_process() {
    name=$1
    pid=$2
    shift 2
    ip netns attach "$NET-$name" "$pid" || fail "the network namespace of process $pid as $NET-$name"
    net_wire "$name" "$@"
}

net_wire() {
    name=$1
    shift
    ns="$NET-$name"
    NET_HOSTS="$NET_HOSTS $name"
    # The switch side is named after the host (interface names: 15 characters).
    port=$(printf 'p%.14s' "$name")
    ip link add eth0 netns "$ns" type veth peer name "$port" netns "$NET-switch" ||
        net_skip "veth pairs not allowed here"
    ip -n "$NET-switch" link set "$port" master br0 up
    ip -n "$ns" link set lo up
    for addr in "$@"; do
        ip -n "$ns" addr add "$addr/16" dev eth0
    done
    ip -n "$ns" link set eth0 multicast on up
    # Multicast (Fast DDS's discovery goes to 239.255.0.1) is routed over
    # eth0, also where it went over loopback before.
    ip -n "$ns" route replace 224.0.0.0/4 dev eth0
}

net_unit_and_peer() {
    net_setup
    net_host unit 10.231.0.1
    net_host peer 10.231.0.2
    SERVICE_HOST="$NET-unit"
    PEER_HOST="$NET-peer"
    # UDPv4 only, with the interface whitelist left open; a port base of its
    # own is not needed: the namespaces see no other participant.
    cp "$1" "$RUN/profiles.xml"
    use_profiles "$RUN/profiles.xml"
}

start_server() {
    (on_host "$NET-servers" env -u FASTRTPS_DEFAULT_PROFILES_FILE -u FASTDDS_DEFAULT_PROFILES_FILE \
        fast-discovery-server -x "$1@$2" > "$RUN/$1.out" 2>&1) &
    SERVER_PID=$!
    EXTRA_PIDS="$EXTRA_PIDS $SERVER_PID"
    wait_for "$RUN/$1.out" "Server is running" 100 || fail "discovery server $1 did not start"
}

# net_nft NAME WHAT: the nftables rules on standard input, on host NAME.
net_nft() {
    command -v nft > /dev/null || net_skip "no nft (package nftables)"
    ip netns exec "$NET-$1" nft -f - || fail "nft $2 on $1"
}

net_no_multicast() {
    net_nft "$1" rules <<NFT
table inet no_multicast {
    chain in {
        type filter hook input priority 0; policy accept;
        ip daddr 224.0.0.0/4 drop
    }
    chain out {
        type filter hook output priority 0; policy accept;
        meta l4proto udp ip daddr 224.0.0.0/4 counter drop
        ip daddr 224.0.0.0/4 drop
    }
}
NFT
}

net_multicast_sent() {
    ip netns exec "$NET-$1" nft list chain inet no_multicast out | sed -n 's/.*udp.*packets \([0-9]*\).*/\1/p'
}

# Faults on a host's link, from the switch's side or inside the host:
#   net_partition NAME        nftables on NAME drop everything in and out
#   net_loss NAME PERCENT     nftables on NAME drop PERCENT % in and out, at random
#   net_heal NAME             takes either away again
#   net_delay_setup NAME MS JITTER   a second way to the switch through a VDE hub
#                             and wirefilter delaying each packet by MS +- JITTER ms,
#                             both ways (this kernel has no netem)
#   net_delay_on NAME / net_delay_off NAME   the host's link onto that way and back
net_partition() {
    net_nft "$1" partition <<NFT
table inet fault {
    chain in { type filter hook input priority 0; policy drop; }
    chain out { type filter hook output priority 0; policy drop; }
}
NFT
}

net_loss() {
    net_nft "$1" loss <<NFT
table inet fault {
    chain in {
        type filter hook input priority 0; policy accept;
        numgen random mod 100 < $2 counter drop
    }
    chain out {
        type filter hook output priority 0; policy accept;
        numgen random mod 100 < $2 counter drop
    }
}
NFT
}

net_heal() {
    ip netns exec "$NET-$1" nft delete table inet fault || fail "healing $1"
}

NET_DELAY_GROUPS=
net_delay_cleanup() {
    for g in $NET_DELAY_GROUPS; do
        kill -TERM "-$g" 2>/dev/null  # dash takes no "--" here
    done
    NET_DELAY_GROUPS=
}

net_delay_setup() {
    command -v vde_switch > /dev/null && command -v wirefilter > /dev/null ||
        net_skip "no vde_switch or wirefilter (packages vde-switch, vde-wirefilter)"
    name=$1
    sw="$NET-switch"
    dir="$RUN/vde-$name"
    mkdir -p "$dir"
    ip -n "$sw" link add "d$name" type bridge && ip -n "$sw" link set "d$name" up || fail "delay bridge of $name"
    ip -n "$sw" tuntap add dev "a$name" mode tap && ip -n "$sw" tuntap add dev "b$name" mode tap ||
        fail "tap devices of $name"
    ip -n "$sw" link set "a$name" master "d$name" up
    ip -n "$sw" link set "b$name" master br0 up
    # Each in a session of its own, so that the whole of it is stopped by its group.
    ip netns exec "$sw" setsid sh -c 'echo $$ > "$1/switch.pid"; sleep infinity | vde_switch --hub --tap "$2" --sock "$1/sock"' \
        sh "$dir" "a$name" < /dev/null > "$dir/switch.log" 2>&1 &
    until [ -S "$dir/sock/ctl" ] || [ -e "$dir/sock/ctl" ]; do
        [ -s "$dir/switch.pid" ] && ! kill -0 "$(cat "$dir/switch.pid")" 2>/dev/null &&
            fail "vde_switch: $(cat "$dir/switch.log")"
        sleep 0.1
    done
    NET_DELAY_GROUPS="$NET_DELAY_GROUPS $(cat "$dir/switch.pid")"
    ip netns exec "$sw" setsid sh -c 'echo $$ > "$1/filter.pid"; sleep infinity | wirefilter -v "$1/sock:tap://$2" -d "$3"' \
        sh "$dir" "b$name" "$2+$3" < /dev/null > "$dir/filter.log" 2>&1 &
    until [ -s "$dir/filter.pid" ]; do sleep 0.1; done
    NET_DELAY_GROUPS="$NET_DELAY_GROUPS $(cat "$dir/filter.pid")"
}

net_delay_on() {
    ip -n "$NET-switch" link set "p$1" master "d$1" || fail "delaying $1"
}

net_delay_off() {
    ip -n "$NET-switch" link set "p$1" master br0 || fail "undelaying $1"
}
