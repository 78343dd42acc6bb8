#!/usr/bin/env bash
# MIME parsing and decoding of the library beside GMime 3, on this machine in
# one run: mime_walk (ours) and gmime_walk (the peer, built here from
# net/bench/gmime_walk.c) parse the same messages from memory, walk every
# leaf part and decode it into memory, taking turns round after round (the
# order swapped every round), both pinned to the same CPU (taskset). The
# messages are the set net/bench/make_mime_set.py writes and checks against
# net/bench/mime_set.sha256, so any other harness can read the same bytes.
# Our side takes each message through the API a caller uses by default (a
# memory message and one Write, no capacity hint).
# Prints, per row, the median time per pass of each side, the ratio of the
# medians (GMime's time / ours: above 1 means we are faster), every round's
# ratio and their min..max, and each side's peak resident memory. Times are
# CPU time (user and system) of the process, which a machine shared with
# other work disturbs less than wall time; the wall-time ratio is printed
# beside it.
#
#   net/bench/mime_compare.sh [rounds]
#
# Environment: ZELORM_BENCH_CPUS, the CPU both sides run on (taskset list;
# default the first CPU this process may use); ZELORM_BENCH_BIN, the
# directory of mime_walk (default build/release/bin, for figures of another
# revision's build).
#
# Called by scripts/bench mime, which has built build/release.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/bench-lib.sh
rounds=${1:-7}
bin=${ZELORM_BENCH_BIN:-build/release/bin}
cpus=${ZELORM_BENCH_CPUS:-$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')}
pin=(taskset -c "$cpus")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -O2 -o "$work/gmime_walk" net/bench/gmime_walk.c $(pkg-config --cflags --libs gmime-3.0)
net/bench/make_mime_set.py "$work/mail"

# Field n of every line of a result file ("seconds S cpu C decoded D maxrss K").
field() { awk -v n="$1" '{print $n}' "$2"; }

# compare <label> <passes per measurement> <files...>
compare() {
    local label=$1 passes=$2 round
    shift 2
    : >"$work/ours"
    : >"$work/peer"
    for round in $(seq "$rounds"); do
        if ((round % 2)); then
            ZELORM_LOCK_DIR="$work" "${pin[@]}" "$bin/mime_walk" run "$passes" "$@" >>"$work/ours"
            "${pin[@]}" "$work/gmime_walk" "$passes" "$@" >>"$work/peer"
        else
            "${pin[@]}" "$work/gmime_walk" "$passes" "$@" >>"$work/peer"
            ZELORM_LOCK_DIR="$work" "${pin[@]}" "$bin/mime_walk" run "$passes" "$@" >>"$work/ours"
        fi
    done
    local ours peer ours_wall peer_wall ours_rss peer_rss ours_bytes peer_bytes ratios
    ours=$(field 4 "$work/ours" | median)
    peer=$(field 4 "$work/peer" | median)
    ours_wall=$(field 2 "$work/ours" | median)
    peer_wall=$(field 2 "$work/peer" | median)
    ours_rss=$(field 8 "$work/ours" | sort -g | tail -1)
    peer_rss=$(field 8 "$work/peer" | sort -g | tail -1)
    ours_bytes=$(awk 'NR == 1 {print $6}' "$work/ours")
    peer_bytes=$(awk 'NR == 1 {print $6}' "$work/peer")
    ratios=$(paste -d' ' <(field 4 "$work/ours") <(field 4 "$work/peer") |
        awk '{printf "%.2f\n", ($1 > 0 ? $2 / $1 : 0)}')
    printf '%-20s %8.1f %8.1f %6.2f %6.2f  %s (%s..%s) %9s %9s\n' "$label" \
        "$(awk -v t="$ours" -v n="$passes" 'BEGIN {print t * 1000 / n}')" \
        "$(awk -v t="$peer" -v n="$passes" 'BEGIN {print t * 1000 / n}')" \
        "$(awk -v a="$ours" -v b="$peer" 'BEGIN {print (a > 0 ? b / a : 0)}')" \
        "$(awk -v a="$ours_wall" -v b="$peer_wall" 'BEGIN {print (a > 0 ? b / a : 0)}')" \
        "$(echo "$ratios" | paste -sd' ')" "$(echo "$ratios" | sort -g | head -1)" \
        "$(echo "$ratios" | sort -g | tail -1)" "$ours_rss" "$peer_rss"
    echo "   decoded bytes per pass: ours $ours_bytes, GMime $peer_bytes"
}

echo "== mime: parse, walk every leaf, decode to memory; ours beside GMime 3, both pinned to CPU $cpus"
echo "   $rounds rounds, order swapped every round; medians of CPU ms per pass;"
echo "   ratio = GMime's time / ours (of the medians; 'wall' the same of wall time),"
echo "   then each round's ratio and their min..max; peak memory in KiB"
printf '%-20s %8s %8s %6s %6s  %s %9s %9s\n' "work" "ours ms" "GMime ms" "ratio" "wall" \
    "rounds (min..max)" "ours KiB" "GMime KiB"
compare "10 MB message" 5 "$work/mail/big.eml"
compare "87 small messages" 50 "$work/mail/small/"*.eml
