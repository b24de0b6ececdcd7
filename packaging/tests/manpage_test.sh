#!/bin/sh
# The man pages render without a warning, as lintian renders them (and at 80
# columns), and document exactly the options that the programs' --help
# shows, and tavik-peer's commands: an option added, renamed or removed
# without its man page fails here.
#   manpage_test.sh MAN_DIR SCOMM_SIM TAVIK_PEER
set -u
MAN=$1
SIM=$2
PEER=$3
command -v man >/dev/null || { echo "SKIP: no man (package man-db)"; exit 77; }
dir=$(mktemp -d /tmp/tavik-man-XXXXXX)
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

for page in tavik-service.8 scomm-sim.1 tavik-peer.1; do
    [ -s "$MAN/$page.gz" ] || { fail "$page.gz not built"; continue; }
    for width in 80 120; do
        (cd "$dir" && env -i PATH="$PATH" LC_ALL=C.UTF-8 MANROFFSEQ= MANWIDTH=$width \
            man --warnings -E UTF-8 -l -Tutf8 -Z "$MAN/$page.gz" > /dev/null 2> "$dir/err")
        status=$?
        [ "$status" -eq 0 ] || fail "$page: man exit status $status"
        [ -s "$dir/err" ] && { cat "$dir/err"; fail "$page: warnings at $width columns"; }
    done
done

# The tags of a page's lists (the line after .TP or .TQ), roff escapes of the
# hyphen undone.
tags() { # page.gz [section]
    gzip -dc "$1" | awk -v want="${2:-}" '
        /^\.SH/ { section = $2 }
        /^\.T[PQ]/ { tag = 1; next }
        tag { tag = 0; if (want == "" || section == want) print }' | sed 's/\\-/-/g'
}
options() { grep -o -- '--[a-z][a-z0-9-]*' | sort -u; }
compare() { # what, list from the page, list from --help
    printf '%s\n' "$2" > "$dir/page.list"
    printf '%s\n' "$3" > "$dir/help.list"
    missing=$(grep -vxF -f "$dir/page.list" "$dir/help.list")
    extra=$(grep -vxF -f "$dir/help.list" "$dir/page.list")
    [ -z "$missing" ] || fail "$1 in --help but without an entry in the man page: $(echo $missing)"
    [ -z "$extra" ] || fail "$1 in the man page but not in --help: $(echo $extra)"
}

for prog in "$SIM" "$PEER"; do
    name=$(basename "$prog")
    help=$("$prog" --help) || fail "$name --help: exit status $?"
    compare "$name options" "$(tags "$MAN/$name.1.gz" | options)" "$(printf '%s\n' "$help" | options)"
done

# tavik-peer's commands: the words at two spaces under "Commands:".
help_commands=$("$PEER" --help | awk '/^Commands:/ { on = 1; next } /^$/ { on = 0 }
    on && /^  [a-z]/ { print $1 }' | sort -u)
page_commands=$(tags "$MAN/tavik-peer.1.gz" COMMANDS | sed -E 's/^\.[A-Z]+ +//; s/"//g' | awk '{ print $1 }' | sort -u)
[ -n "$help_commands" ] || fail "no commands found in tavik-peer --help"
compare "tavik-peer commands" "$page_commands" "$help_commands"

[ "$failed" -eq 0 ] || exit 1
echo "PASS: man pages render cleanly and match --help"
