# Hosts on a network of their own for the tests that take the bus from one
# computer to another: network namespaces, each with one veth port on a
# bridge that sits in a namespace of its own (the switch), addresses in
# 10.231.0.0/16; nothing leaves the machine. Source after session.sh. Needs
# root: net_setup skips the test (exit 77) with the reason where namespaces
# or veth pairs are not allowed.
#
#   net_setup                 the switch; hosts are named "$NET-NAME"
#   net_host NAME ADDR...     a host: eth0 with ADDR/16 (and more addresses)
#   net_no_multicast NAME     nftables on NAME drop all multicast in and out
#   net_multicast_sent NAME   UDP multicast packets NAME tried to send since
#   on_host "$NET-NAME" ...   (session.sh) a command on a host

NET=tv$$
NET_HOSTS=

net_skip() {
    echo "SKIP: $*"
    exit 77
}

net_cleanup() {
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
    ns="$NET-$name"
    ip netns add "$ns" || fail "namespace $ns"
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
    # Multicast (Fast DDS's discovery goes to 239.255.0.1) is routed over eth0.
    ip -n "$ns" route add 224.0.0.0/4 dev eth0
}

net_no_multicast() {
    command -v nft > /dev/null || net_skip "no nft (package nftables)"
    ip netns exec "$NET-$1" nft -f - <<NFT || fail "nft rules on $1"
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
