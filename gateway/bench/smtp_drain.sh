#!/usr/bin/env bash
# Draining a backlog after an outage of the next hop, the gateway beside
# Postfix, on this machine in one run. Per round and side: the next hop
# (Postfix's smtp-sink on 127.0.0.2) is down while smtp-source sends
# N messages of 5 KiB (default 1,000) to the side, which defers them all;
# then the sink comes back and the side is told to retry at once, and the
# time until every message is in the sink is measured. The sides take turns,
# round after round, the first side alternating. Prints per side the median
# drain time and messages per second, the ratio, and (for scale) the
# gateway's rate relaying the same number of new messages to a next hop
# that is up.
#
# "Retry at once": Postfix flushes its deferred queue (postqueue -f). The
# gateway has no flush command; its retries fall due 900 s after their last
# attempt, so it is restarted on the same spool with its test clock
# (ZELORM_TEST_TIME) 1,000 s ahead, which makes every deferred message due
# as the end of an outage does; the drain time includes its start-up.
#
# Configured alike: the gateway runs the default configuration's 15
# delivery workers ("SMTPOutgoing"), of which at most max(2, 15/4) = 3 work
# on retries at once; Postfix has its defaults (20 deliveries at once to
# one destination). Postfix runs as a private instance under a temporary
# directory, never touching the system's Postfix. Every session comes from
# 127.0.0.1 and smtp-source uses 5 sessions, within the gateway's
# per-address cap.
#
#   gateway/bench/smtp_drain.sh [rounds] [messages] [limit seconds]
#
# A side that has not drained after the limit (default 600 s) is reported
# with the messages it delivered by then and their rate. ZELORM_BENCH_BIN
# names another directory holding a built "zelorm" (from another revision)
# to weigh a change against the same Postfix.
#
# Called by scripts/bench smtp-drain, which has built build/release.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/bench-lib.sh
rounds=${1:-2}
messages=${2:-1000}
limit=${3:-600}
build=build/release
bin=${ZELORM_BENCH_BIN:-$build/bin}

work=$(mktemp -d /tmp/zelorm-drainbench-XXXXXX)
chmod 755 "$work"
gw_pid=
sink_pid=
dns_pid=
pf_started=
locks=$work/gateway/locks
cleanup() {
    [ -z "$pf_started" ] || postfix -c "$work/postfix/conf" stop >/dev/null 2>&1 || true
    for pid in $gw_pid $sink_pid $dns_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
    remove_lock_folder "$locks" "$work"
}
trap cleanup EXIT

# The next hop: down between rounds, up for the drains, always on one port.
mkdir -p "$work/sink"
sink_port=$(free_port)
sink_user=()
[ "$(id -u)" -ne 0 ] || sink_user=(-u root)
sink_up() {
    /usr/sbin/smtp-sink -4 "${sink_user[@]}" -d "$work/sink/%M." "127.0.0.2:$sink_port" 1024 \
        >>"$work/sink.log" 2>&1 &
    sink_pid=$!
    for _ in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.2', $sink_port), timeout=1)" \
            2>/dev/null && return 0
        sleep 0.05
    done
    echo "smtp-sink did not start" >&2
    exit 1
}
sink_down() {
    [ -n "$sink_pid" ] || return 0
    kill "$sink_pid" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
    sink_pid=
}
sink_count() { find "$work/sink" -type f | wc -l; }

# A name server that answers at once (there is nothing to look up).
dns_port=$(free_port)
dns_user=()
[ "$(id -u)" -ne 0 ] || dns_user=(--user=root)
dnsmasq --keep-in-foreground --port="$dns_port" --listen-address=127.0.0.1 --bind-interfaces \
    --no-resolv --no-hosts --no-poll --conf-file=/dev/null --pid-file= --local=/#/ \
    "${dns_user[@]}" >"$work/dnsmasq.log" 2>&1 &
dns_pid=$!
printf 'nameserver 127.0.0.1:%s\n' "$dns_port" >"$work/resolv.conf"

# The gateway: an instance like scripts/run's, from the default configuration.
gw=$work/gateway
locks=$(prepare_gateway_instance "$gw" "$build/data/catalog" zelorm-drainbench-locks)
gw_port=$(free_port)
sed -e "s/SMTPPort=[0-9]*/SMTPPort=$gw_port/" \
    -e "s/RelayHost=[^,]*/RelayHost=127.0.0.2/" \
    -e "s/RelayHostPort=[0-9]*/RelayHostPort=$sink_port/" \
    -e "s/ZELORMRazoVidezScan=[0-9]*/ZELORMRazoVidezScan=0/" \
    data/config/shared-config >"$gw/local/shared-config"
outgoing=$(grep -o 'SMTPOutgoing=[0-9]*' "$gw/local/shared-config" | cut -d= -f2)
write_gateway_registry "$gw"
ZELORM_REGISTRY="$gw/registry.reg" ZELORM_LOCK_DIR="$locks" \
    "$build/bin/mkdefset" --common-files "$gw/common" --date "$(date -u +%Y%m%d)" --revision 1 \
    --app ZELORM_20 data/defs/zelorm.ndb data/defs/zelorm.hdb >/dev/null

# The gateway's clock: real time at first, then 1,000 s further at every
# restart, so that what it deferred in its last run is due.
gw_clock=$(date +%s)
gw_start() {
    ZELORM_REGISTRY="$gw/registry.reg" ZELORM_LOCK_DIR="$locks" ZELORM_EVENTLOG="$gw/events" \
        ZELORM_RESOLV_CONF="$work/resolv.conf" ZELORM_TEST_TIME="$gw_clock" \
        "$bin/zelorm" -debug >>"$gw/out" 2>&1 &
    gw_pid=$!
}
gw_stop() {
    kill "$gw_pid" 2>/dev/null || true
    wait "$gw_pid" 2>/dev/null || true
    gw_pid=
}
# Live entries of a queue index: entry lines less removal lines.
queue_count() {
    python3 - "$gw/spool/$1" <<'EOF'
import sys
live = {}
try:
    for line in open(sys.argv[1], errors="replace"):
        parts = line.split()
        if len(parts) == 2 and parts[0] == "-":
            live.pop(parts[1], None)
        elif len(parts) == 3 and parts[0].lstrip("-").isdigit():
            live[parts[2]] = 1
except OSError:
    pass
print(len(live))
EOF
}
gw_backlog() { [ "$(queue_count fastq)" -eq 0 ] && [ "$(queue_count slowq)" -ge "$messages" ]; }

# Postfix: a private instance relaying everything from 127.0.0.1 to the sink.
pf=$work/postfix
mkdir -p "$pf/conf" "$pf/queue" "$pf/data"
pf_port=$(free_port)
cat >"$pf/conf/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $pf/queue
data_directory = $pf/data
mail_owner = postfix
setgid_group = postdrop
myhostname = bench.invalid
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
relayhost = [127.0.0.2]:$sink_port
alias_maps =
alias_database =
local_recipient_maps =
biff = no
maillog_file = /dev/stdout
EOF
cat >"$pf/conf/master.cf" <<EOF
127.0.0.1:$pf_port inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
EOF
chown postfix "$pf/data"
postfix -c "$pf/conf" start-fg >"$pf/maillog" 2>&1 &
pf_started=1
wait_smtp "$pf_port" "Postfix"
pf_backlog() { [ "$(find "$pf/queue/deferred" -type f 2>/dev/null | wc -l)" -ge "$messages" ]; }

send() {
    smtp-source -4 -s 5 -m "$messages" -l 5120 -f bench@origin.test -t rcpt@dest.test \
        -M client.bench.invalid "127.0.0.1:$1" >>"$work/source.log" 2>&1 ||
        echo "smtp-source reported an error (see $work/source.log)" >&2
}

# Waits until the sink holds target messages or the limit passes; prints
# "seconds delivered" from start.
wait_sink() {
    local start=$1 target=$2 before=$3 now
    while :; do
        now=$(date +%s.%N)
        if [ "$(sink_count)" -ge "$target" ] ||
            awk -v n="$now" -v s="$start" -v l="$limit" 'BEGIN {exit !(n - s >= l)}'; then
            break
        fi
        sleep 0.1
    done
    echo "$(awk -v n="$now" -v s="$start" 'BEGIN {printf "%.1f", n - s}') $(($(sink_count) - before))"
}

# One drain of side; appends "seconds delivered" to its file.
drain() {
    local side=$1 before start
    sink_down
    if [ "$side" = gateway ]; then
        send "$gw_port"
        for _ in $(seq 6000); do gw_backlog && break; sleep 0.1; done
        gw_backlog || { echo "gateway: the backlog did not form" >&2; exit 1; }
        gw_stop
        gw_clock=$((gw_clock + 1000))
        sink_up
        before=$(sink_count)
        start=$(date +%s.%N)
        gw_start
    else
        send "$pf_port"
        for _ in $(seq 6000); do pf_backlog && break; sleep 0.1; done
        pf_backlog || { echo "postfix: the backlog did not form" >&2; exit 1; }
        sink_up
        before=$(sink_count)
        start=$(date +%s.%N)
        postqueue -c "$pf/conf" -f
    fi
    wait_sink "$start" $((before + messages)) "$before" >>"$work/$side.txt"
    if [ "$side" = gateway ]; then
        wait_smtp "$gw_port" "the gateway"
    fi
}

gw_start
wait_smtp "$gw_port" "the gateway"
echo "== smtp-drain: $messages deferred messages of 5 KiB drained once the next hop is back;"
echo "   the gateway ($bin/zelorm, SMTPOutgoing $outgoing, at most $(( outgoing / 4 > 2 ? outgoing / 4 : 2 )) retrying at once)"
echo "   beside Postfix $(postconf -h mail_version) (postqueue -f); $rounds rounds, limit $limit s"

# For scale: the gateway relaying new mail to a next hop that is up.
sink_up
before=$(sink_count)
start=$(date +%s.%N)
send "$gw_port"
read -r secs got < <(wait_sink "$start" $((before + messages)) "$before")
echo "   gateway relaying $got new messages (next hop up): $secs s," \
    "$(awk -v m="$got" -v s="$secs" 'BEGIN {printf "%.1f", m / s}') messages/s"

: >"$work/gateway.txt"
: >"$work/postfix.txt"
for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
        drain gateway
        drain postfix
    else
        drain postfix
        drain gateway
    fi
done
report() {
    local side=$1 secs got
    secs=$(awk '{print $1}' "$work/$side.txt" | median)
    got=$(awk '{print $2}' "$work/$side.txt" | median)
    printf '   %-8s drained %5d of %d in %7.1f s (median), %7.1f messages/s; runs:%s\n' "$side" \
        "$got" "$messages" "$secs" "$(awk -v m="$got" -v s="$secs" 'BEGIN {print m / s}')" \
        "$(awk '{printf " %s s/%s", $1, $2}' "$work/$side.txt")"
}
report gateway
report postfix
g=$(awk '{print $2 / $1}' "$work/gateway.txt" | median)
p=$(awk '{print $2 / $1}' "$work/postfix.txt" | median)
echo "   ratio of drain rates (gateway / Postfix): $(awk -v a="$g" -v b="$p" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
