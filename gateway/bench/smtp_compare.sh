#!/usr/bin/env bash
# The gateway's mail flow beside Postfix, on this machine in one run: both
# take 5 KiB messages from Postfix's smtp-source on 127.0.0.1 (one message a
# session) and relay them to the same sink on 127.0.0.2 (smart host /
# relayhost; smtp_sink_count.c, which counts the messages). For 1, 20 and 100
# concurrent sessions the two take turns, round after round, so that
# whatever else the machine does falls on both alike. Prints the median
# messages per second accepted (smtp-source done) and relayed (every
# message in the sink) on each side, the ratio (gateway / Postfix) with
# every round's ratio and their min..max, each side's memory (proportional
# set size, PSS), and the memory of open idle sessions (N sessions opened
# and held after their greeting: growth of PSS / N).
#
# Configured alike: the gateway has 100 session workers ("SMTPIncoming")
# and 20 delivery workers ("SMTPOutgoing"); Postfix has its defaults of
# 100 processes per service and 20 deliveries at once to one destination.
# Both keep every accepted message on disk (synced) before they answer 250.
# Every session comes from 127.0.0.1: the gateway's per-address cap is
# raised to its session count (smtp_bench_gateway), as Postfix exempts its
# own networks ($mynetworks) from its client limits. Postfix runs as a
# private instance (its own configuration directory, queue and port under
# a temporary directory), never touching the system's Postfix.
#
# The scanning run (--scan) measures the same road with every message
# scanned: the gateway with scanning on and a definitions set of 100,000
# generated signatures (random hex patterns in .ndb, random MD5s in .hdb,
# and the project's own set with its EICAR signature) beside Postfix passing
# its mail through clamsmtp to clamd loaded with the same signature files
# (Postfix's content_filter to clamsmtpd, which hands each message to clamd
# and sends it back into a second Postfix smtpd; that one relays to the
# sink). Messages of 5 KiB and 200 KiB, each a text part and a base64
# attachment of random bytes (clean), sent by smtp-source -F, at 20 and 100
# concurrent sessions. Scanning is configured alike: the gateway scans in
# its 20 delivery workers, Postfix hands at most 20 messages at once to the
# filter (its default destination concurrency) and clamd has 20 threads.
# clamd and clamsmtpd run as private instances with their own
# configuration files under the temporary directory, on a socket and a
# loopback port of their own, never the system's services.
#
# A second peer scans before the queue: another private Postfix whose
# smtpd hands every message to clamav-milter, which asks a clamd of its own
# (the same signature files); Postfix answers 250 only after the scan, so
# its accepted and relayed rates are alike and the relayed rates are the
# ones to compare. Every row is run with the same message again (smtp-source
# -F; both sides remember clean results, libclamav by content) and with a
# distinct attachment in every message (smtp_send_distinct.c, compiled here).
# Sessions: 1, 20 and 100 with 5 KiB, 20 with 200 KiB. Every process of the
# scanning run (the gateway, both Postfix instances with clamsmtpd,
# clamav-milter and the two clamd, the sink, dnsmasq and the load
# generators) is pinned to the same CPUs (ZELORM_BENCH_CPUS, default 0-3),
# and the sides take turns round after round. Each row prints every side's
# medians and the busy share of the pinned CPUs while it ran, and each
# ratio (gateway relayed / peer relayed) its median, its per-round values
# and their min..max. Memory is the proportional set size (PSS, from
# /proc/PID/smaps_rollup) summed over every process of a side, so pages
# Postfix's processes share are counted once.
#
#   gateway/bench/smtp_compare.sh [--scan] [rounds] [idle sessions (0: none)]
#
# ZELORM_BENCH_BIN names another directory of built programs (a copy of
# build/release/bin from another revision) to weigh a change against the
# same Postfix. ZELORM_BENCH_BIN2 names a second one: the scanning run then
# starts a second gateway from it beside the first and measures it as one
# more side in the same rounds, with its ratio (gateway / gateway2); two
# builds measured in runs of their own differ by as much as a third on a
# machine where the same build's runs do. ZELORM_BENCH_ENV2 gives the
# second gateway environment words of its own (as "TMPDIR=/dev/shm/x" or
# "LD_PRELOAD=..."), ZELORM_BENCH_SPOOL2 a spool folder of its own (as one
# on /dev/shm): with the same build twice they weigh what the disk or a
# library costs, in the same rounds. ZELORM_BENCH_PEERS=0 leaves the
# peers out of the scanning rows. ZELORM_BENCH_SUSTAINED is the number of
# messages of the scanning run's last row, 100 sessions under sustained load
# (default 5000). ZELORM_BENCH_ROWS and ZELORM_BENCH_SCAN_ROWS pick rows of the two
# runs (see below).
#
# Called by scripts/bench smtp, which has built build/release.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/bench-lib.sh
scan=0
if [ "${1:-}" = --scan ]; then
    scan=1
    shift
fi
# Every process of both sides, the sink and the load generators run on
# these CPUs.
cpus=${ZELORM_BENCH_CPUS:-0-$(($(nproc) < 4 ? $(nproc) - 1 : 3))}
pin=(taskset -c "$cpus")
rounds=${1:-3}
idle=${2:-100}
# The rows of the run without scanning: session counts of 5 KiB messages,
# and "5MiB" for 5 MiB messages over 20 sessions (ZELORM_BENCH_ROWS="1 5MiB"
# runs only those two).
rows=${ZELORM_BENCH_ROWS:-1 20 100 5MiB}
# The rows of the scanning run, each with the same message and with distinct
# ones: session counts of 5 KiB messages, "200KiB" for 200 KiB messages over
# 20 sessions, and "sustained" (ZELORM_BENCH_SCAN_ROWS=1 runs only the
# single session's two rows).
scan_rows=${ZELORM_BENCH_SCAN_ROWS:-1 20 100 200KiB sustained}
build=build/release
bin=${ZELORM_BENCH_BIN:-$build/bin}
bin2=${ZELORM_BENCH_BIN2:-}
incoming=100
outgoing=20

work=$(mktemp -d /tmp/zelorm-smtpbench-XXXXXX)
# Lock and spool folders of the gateways made outside $work (in memory).
outside_dirs=()
chmod 755 "$work"
gw_pid=
gw2_pid=
sink_pid=
dns_pid=
clamd_pid=
clamsmtp_pid=
pf_started=
milter_pid=
mclamd_pid=
pfm_started=
cleanup() {
    [ -z "$pf_started" ] || postfix -c "$work/postfix/conf" stop >/dev/null 2>&1 || true
    [ -z "$pfm_started" ] || postfix -c "$work/postfix-milter/conf" stop >/dev/null 2>&1 || true
    for pid in $gw_pid $gw2_pid $sink_pid $dns_pid $clamsmtp_pid $clamd_pid $milter_pid $mclamd_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
    for dir in "${outside_dirs[@]}"; do rm -rf "$dir"; done
}
trap cleanup EXIT

# The sink, for both runs: smtp_sink_count, which counts the messages and
# throws them away, a thread a connection. Postfix's smtp-sink, one
# process, took no more than 44 to 57 messages of 5 MiB a second here and
# held both sides of the 5 MiB row under the disk's limit; in the scanning
# run, writing every message into a file of its own on the disk both sides
# sync to, it kept the gateway's delivery workers more than half of their
# time waiting for its replies (a next hop is another machine: its disk and
# its queue are not the contenders').
gcc -O2 -o "$work/smtp_sink_count" gateway/bench/smtp_sink_count.c -lpthread
sink_port=$(free_port)
"${pin[@]}" "$work/smtp_sink_count" 127.0.0.2 "$sink_port" "$work/sink.count" >"$work/sink.log" 2>&1 &
sink_pid=$!
sink_count() { awk '{print $1 + 0; exit}' "$work/sink.count" 2>/dev/null || echo 0; }

# The gateway's resolver asks a local dnsmasq that answers every question
# at once (there is nothing to look up: the next hop is an address), so
# that no outside name server enters the figures.
dns_port=$(free_port)
dns_user=()
[ "$(id -u)" -ne 0 ] || dns_user=(--user=root)
"${pin[@]}" dnsmasq --keep-in-foreground --port="$dns_port" --listen-address=127.0.0.1 --bind-interfaces \
    --no-resolv --no-hosts --no-poll --conf-file=/dev/null --pid-file= --local=/#/ \
    "${dns_user[@]}" >"$work/dnsmasq.log" 2>&1 &
dns_pid=$!
printf 'nameserver 127.0.0.1:%s\n' "$dns_port" >"$work/resolv.conf"

# The gateway takes no mail before its scanner has loaded a definitions set
# for its application: one is installed into the instance's own store, as
# scripts/run and the test instances do. Without --scan the gateway does not
# scan ("ZELORMRazoVidezScan"=0 below): that run measures the mail flow
# alone, with the project's small set. The scanning run's set is the
# project's own and 99,998 generated signatures (the same files for clamd).
signatures=(data/defs/zelorm.ndb data/defs/zelorm.hdb)
if [ "$scan" -eq 1 ]; then
    mkdir -p "$work/sigs"
    cp data/defs/zelorm.ndb data/defs/zelorm.hdb "$work/sigs/"
    python3 - "$work/sigs" <<'EOF'
import hashlib, random, sys
out = sys.argv[1]
rng = random.Random(20261211)  # the same set every run
with open(out + "/bench.ndb", "w") as f:
    for i in range(50000):
        f.write("Bench.Pattern.%d:0:*:%s\n" % (i, rng.randbytes(24).hex()))
with open(out + "/bench.hdb", "w") as f:
    for i in range(49998):
        f.write("%s:%d:Bench.Hash.%d\n"
                % (hashlib.md5(rng.randbytes(16)).hexdigest(), rng.randrange(1000, 300000), i))
EOF
    signatures=("$work/sigs/zelorm.ndb" "$work/sigs/zelorm.hdb" "$work/sigs/bench.ndb" "$work/sigs/bench.hdb")
fi

# start_gateway DIR BIN: a gateway like scripts/run's, from the default
# configuration, in DIR with the programs of BIN; sets started_port and
# started_pid. COPIES names the file of its copy counters (default
# DIR/copies).
start_gateway() {
    local dir=$1 programs=$2 copies=${3:-$1/copies} locks
    local env_words=() spool=
    locks=$(prepare_gateway_instance "$dir" "$build/data/catalog" zelorm-smtpbench-locks)
    case $locks in "$dir"/*) ;; *) outside_dirs+=("$locks") ;; esac
    if [ "$dir" = "$work/gateway2" ]; then
        read -r -a env_words <<<"${ZELORM_BENCH_ENV2:-}"
        spool=${ZELORM_BENCH_SPOOL2:-}
    fi
    if [ -n "$spool" ]; then
        # The registry names the instance's spool folder: a link to the
        # chosen one keeps every other path as it is.
        spool=$(mktemp -d "$spool/zelorm-smtpbench-spool-XXXXXX")
        outside_dirs+=("$spool")
        rmdir "$dir/spool"
        ln -s "$spool" "$dir/spool"
    fi
    started_port=$(free_port)
    sed -e "s/SMTPPort=[0-9]*/SMTPPort=$started_port/" \
        -e "s/SMTPIncoming=[0-9]*/SMTPIncoming=$incoming/" \
        -e "s/SMTPOutgoing=[0-9]*/SMTPOutgoing=$outgoing/" \
        -e "s/RelayHost=[^,]*/RelayHost=127.0.0.2/" \
        -e "s/RelayHostPort=[0-9]*/RelayHostPort=$sink_port/" \
        -e "s/ZELORMRazoVidezScan=[0-9]*/ZELORMRazoVidezScan=$scan/" \
        data/config/shared-config >"$dir/local/shared-config"
    # Its web administration on a port of its own (not the default 8003), so
    # that runs on one machine do not stop each other's gateway.
    write_gateway_registry "$dir" "$(free_port)"
    ZELORM_REGISTRY="$dir/registry.reg" ZELORM_LOCK_DIR="$locks" \
        "$programs/mkdefset" --common-files "$dir/common" --date "$(date -u +%Y%m%d)" \
        --revision 1 --app ZELORM_20 "${signatures[@]}" >/dev/null
    ZELORM_REGISTRY="$dir/registry.reg" ZELORM_LOCK_DIR="$locks" ZELORM_EVENTLOG="$dir/events" \
        ZELORM_RESOLV_CONF="$work/resolv.conf" ZELORM_BENCH_ADDRESS_CAP=$incoming \
        ZELORM_BENCH_COPIES="$copies" \
        env "${env_words[@]}" "${pin[@]}" "$programs/smtp_bench_gateway" -debug >"$dir/out" 2>&1 &
    started_pid=$!
    wait_smtp "$started_port" "the gateway in $dir"
}
gw=$work/gateway
# A second gateway from another build (ZELORM_BENCH_BIN2) runs beside the
# first in the scanning run, so that two builds are weighed in the same
# rounds.
gw2_port=
if [ "$scan" -eq 1 ] && [ -n "$bin2" ]; then
    start_gateway "$work/gateway2" "$bin2"
    gw2_pid=$started_pid
    gw2_port=$started_port
fi
start_gateway "$gw" "$bin" "$work/copies"
gw_pid=$started_pid
gw_port=$started_port
gw_start_rss=$(awk '/^VmRSS/ {print $2}' "/proc/$gw_pid/status")

# Postfix: a private instance relaying everything from 127.0.0.1 to the sink.
pf=$work/postfix
mkdir -p "$pf/conf" "$pf/queue" "$pf/data"
pf_port=$(free_port)

# A private clamd in directory dir with the same signature files, on the
# socket dir/clamd.sock; its process id in started_pid.
start_clamd() {
    local dir=$1
    mkdir -p "$dir/db" "$dir/tmp"
    cp "${signatures[@]}" "$dir/db/"
    cat >"$dir/clamd.conf" <<EOF
Foreground yes
LocalSocket $dir/clamd.sock
DatabaseDirectory $dir/db
TemporaryDirectory $dir/tmp
LogFile $dir/clamd.log
MaxThreads $outgoing
SelfCheck 86400
ConcurrentDatabaseReload no
EOF
    "${pin[@]}" clamd --config-file="$dir/clamd.conf" >"$dir/clamd.out" 2>&1 &
    started_pid=$!
    for _ in $(seq 1200); do
        [ -S "$dir/clamd.sock" ] && break
        kill -0 "$started_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ ! -S "$dir/clamd.sock" ]; then
        echo "clamd did not start:" >&2
        cat "$dir/clamd.out" "$dir/clamd.log" >&2 || true
        exit 1
    fi
}

# The scanning run's filter: clamd with the same signature files, and
# clamsmtpd between Postfix's "scan" transport and its re-injection smtpd.
if [ "$scan" -eq 1 ]; then
    cl=$work/clam
    start_clamd "$cl"
    clamd_pid=$started_pid
    clamsmtp_port=$(free_port)
    reinject_port=$(free_port)
    cat >"$cl/clamsmtpd.conf" <<EOF
OutAddress: 127.0.0.1:$reinject_port
Listen: 127.0.0.1:$clamsmtp_port
ClamAddress: $cl/clamd.sock
TempDirectory: $cl/tmp
MaxConnections: 200
TimeOut: 180
Header: X-Virus-Scanned: ClamAV using ClamSMTP
Action: drop
EOF
    "${pin[@]}" clamsmtpd -d 1 -f "$cl/clamsmtpd.conf" -p "$cl/clamsmtpd.pid" >"$cl/clamsmtpd.out" 2>&1 &
    clamsmtp_pid=$!
fi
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
$([ "$scan" -eq 0 ] || echo "content_filter = scan:[127.0.0.1]:$clamsmtp_port")
alias_maps =
alias_database =
local_recipient_maps =
biff = no
maillog_file = /dev/stdout
EOF
cat >"$pf/conf/master.cf" <<EOF
127.0.0.1:$pf_port inet n - n - - smtpd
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
if [ "$scan" -eq 1 ]; then
    # The usual clamsmtp arrangement: the filter's transport, and the smtpd
    # that takes the scanned mail back without filtering it again.
    cat >>"$pf/conf/master.cf" <<EOF
scan      unix  -       -       n       -       -       smtp
  -o smtp_send_xforward_command=yes
  -o smtp_enforce_tls=no
127.0.0.1:$reinject_port inet n - n - - smtpd
  -o content_filter=
  -o receive_override_options=no_unknown_recipient_checks,no_header_body_checks,no_milters
  -o smtpd_helo_restrictions=
  -o smtpd_client_restrictions=
  -o smtpd_sender_restrictions=
  -o smtpd_relay_restrictions=permit_mynetworks,reject
  -o smtpd_recipient_restrictions=permit_mynetworks,reject
  -o smtpd_authorized_xforward_hosts=127.0.0.0/8
EOF
fi
# Its daemons write into the data directory as the mail owner.
chown postfix "$pf/data"
# In the foreground, logging to its standard output (the log file here).
"${pin[@]}" postfix -c "$pf/conf" start-fg >"$pf/maillog" 2>&1 &
pf_started=1
wait_smtp "$pf_port" "Postfix"
# clamsmtpd greets with the greeting of the smtpd it hands mail back to.
[ "$scan" -eq 0 ] || wait_smtp "$clamsmtp_port" "clamsmtpd"
pf_master=$(head -1 "$pf/queue/pid/master.pid" | tr -d ' ')

# Memory in KiB: the proportional set size (from smaps_rollup; a page
# shared by n processes counts 1/n for each, so Postfix's processes, which
# share most of their pages, are not counted once per process) summed over
# the gateway's process, or Postfix's master and its children (the smtpd,
# cleanup, qmgr and smtp processes), and in the scanning run clamd and
# clamsmtpd.
pss_kib() {
    local total=0 p v
    for p in "$@"; do
        v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || true)
        total=$((total + ${v:-0}))
    done
    echo "$total"
}
gw_rss() { pss_kib "$gw_pid"; }
pf_rss() { pss_kib "$pf_master" $(pgrep -P "$pf_master" || true) $clamd_pid $clamsmtp_pid; }

# Sends messages over sessions at once to address:port; returns non-zero
# when smtp-source reported an error. Without a message file smtp-source
# makes 5 KiB messages of its own. smtp-source writes a message to one
# session at a time, waiting until that session has taken all of it: with
# messages far larger than a socket buffer its sessions send one after
# another, and the row would measure how fast a server reads one session.
# A message file (the 5 MiB row) is therefore sent by one smtp-source
# process a session, each with its share of the messages.
send_load() {
    local address=$1 sessions=$2 messages=$3 file=${4:-} i pids=() failed=0
    local common=(-f bench@origin.test -t rcpt@dest.test -M client.bench.invalid)
    if [ -z "$file" ]; then
        "${pin[@]}" smtp-source -4 -s "$sessions" -m "$messages" -l 5120 "${common[@]}" "$address" \
            >>"$work/source.log" 2>&1
        return
    fi
    for i in $(seq "$sessions"); do
        "${pin[@]}" smtp-source -4 -s 1 -m $((messages / sessions + (i <= messages % sessions))) -F "$file" \
            "${common[@]}" "$address" >>"$work/source.log" 2>&1 &
        pids+=($!)
    done
    for i in "${pids[@]}"; do wait "$i" || failed=1; done
    return $failed
}

# One measurement: messages over sessions at once; prints "accepted relayed"
# (messages per second) and records the side's memory (PSS) after it.
measure() {
    local side=$1 port=$2 sessions=$3 messages=$4 file=${5:-}
    local before target start accepted relayed
    before=$(sink_count)
    target=$((before + messages))
    start=$(date +%s.%N)
    send_load "127.0.0.1:$port" "$sessions" "$messages" "$file" ||
        echo "smtp-source reported an error against $side (see $work/source.log)" >&2
    accepted=$(date +%s.%N)
    for _ in $(seq 6000); do
        [ "$(sink_count)" -ge "$target" ] && break
        sleep 0.05
    done
    relayed=$(date +%s.%N)
    if [ "$(sink_count)" -lt "$target" ]; then
        echo "$side: only $(($(sink_count) - before)) of $messages messages reached the sink" >&2
    fi
    awk -v m="$messages" -v s="$start" -v a="$accepted" -v r="$relayed" \
        'BEGIN {printf "%.1f %.1f\n", m / (a - s), m / (r - s)}'
    local rss
    rss=$([ "$side" = gateway ] && gw_rss || pf_rss)
    echo "$rss" >>"$work/$side.rss"
}

messages_for() {
    case $1 in 1) echo 200 ;; 20) echo 1000 ;; *) echo 2000 ;; esac
}

# One row: both sides in turns for a number of rounds, the medians and the
# ratios; label names the row, file is the message (none: smtp-source's).
compare() {
    local label=$1 sessions=$2 m=$3 file=${4:-}
    : >"$work/g.txt"
    : >"$work/p.txt"
    for round in $(seq "$rounds"); do
        # Alternate who goes first.
        if [ $((round % 2)) -eq 1 ]; then
            measure gateway "$gw_port" "$sessions" "$m" "$file" >>"$work/g.txt"
            measure postfix "$pf_port" "$sessions" "$m" "$file" >>"$work/p.txt"
        else
            measure postfix "$pf_port" "$sessions" "$m" "$file" >>"$work/p.txt"
            measure gateway "$gw_port" "$sessions" "$m" "$file" >>"$work/g.txt"
        fi
    done
    local ga gr pa pr
    ga=$(awk '{print $1}' "$work/g.txt" | median)
    gr=$(awk '{print $2}' "$work/g.txt" | median)
    pa=$(awk '{print $1}' "$work/p.txt" | median)
    pr=$(awk '{print $2}' "$work/p.txt" | median)
    printf '%-16s %10.0f / %9.0f %10.0f / %9.0f %7.2f / %6.2f\n' "$label" "$ga" "$gr" "$pa" "$pr" \
        "$(awk -v a="$ga" -v b="$pa" 'BEGIN {print (b > 0 ? a / b : 0)}')" \
        "$(awk -v a="$gr" -v b="$pr" 'BEGIN {print (b > 0 ? a / b : 0)}')"
    # Each round's ratios (a round: the gateway's and Postfix's measurement
    # taken one after the other) and their spread.
    local column name
    for column in 1 2; do
        name=$([ "$column" -eq 1 ] && echo accepted || echo relayed)
        paste -d ' ' "$work/g.txt" "$work/p.txt" | awk -v c="$column" -v n="$name" '
            {g = $c; p = $(c + 2); r = p > 0 ? g / p : 0; line = line sprintf(" %.2f", r)
             if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r}
            END {printf "   ratio %-8s rounds%s; %.2f..%.2f\n", n, line, lo, hi}'
    done
}

# A clean message of about size KiB: a text part and a base64 attachment of
# random bytes, lines ending in LF (smtp-source -F sends them with CR LF).
make_message() {
    python3 - "$1" "$2" <<'EOF'
import base64, random, sys
kib, path = int(sys.argv[1]), sys.argv[2]
rng = random.Random(kib)
text = "The figures for this quarter are attached.\n" * 8
raw = rng.randbytes(max(512, (kib * 1024 - 900) * 3 // 4))
encoded = base64.encodebytes(raw).decode()
with open(path, "w") as f:
    f.write("From: bench@origin.test\nTo: rcpt@dest.test\nSubject: figures %d KiB\n"
            "MIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=\"=-bench-boundary\"\n\n"
            "--=-bench-boundary\nContent-Type: text/plain; charset=us-ascii\n\n%s\n"
            "--=-bench-boundary\nContent-Type: application/octet-stream; name=\"figures.bin\"\n"
            "Content-Transfer-Encoding: base64\n"
            "Content-Disposition: attachment; filename=\"figures.bin\"\n\n%s"
            "--=-bench-boundary--\n" % (kib, text, encoded))
EOF
}

# The 5 MiB row: 20 sessions, each message a text part and a base64
# attachment. Beside it the disk's own limit for the same bytes: every
# message is one file of its size written and synced by each side (the
# gateway's body, Postfix's queue file; the gateway's envelope and either
# side's small files are left out), so dd writes 5 MiB blocks with
# oflag=dsync into the spool's file system, taking its turn in every round;
# its rate over the message's size is the most a side can accept. And the
# gateway's copies: its counters (smtp_bench_gateway, ZELORM_BENCH_COPIES)
# are read before and after its measurements, and each stage's bytes copied
# are printed per byte received.
copies_now() {
    local stage=$1 field=$2
    awk -v s="$stage" -v f="$field" '$1 == s {print $f}' "$work/copies" 2>/dev/null || echo 0
}
# 120 messages, six a session: with two a session a measurement lasted a
# second or two, and the start and the last relay weighed as much as the
# flow between.
big_row() {
    local file=$work/msg5m.eml m=120 sessions=20
    [ -e "$file" ] || make_message 5120 "$file"
    local bytes
    bytes=$(stat -c %s "$file")
    : >"$work/dd.txt"
    sleep 0.5
    cp "$work/copies" "$work/copies.before" 2>/dev/null || true
    compare "20, 5 MiB" "$sessions" "$m" "$file"
    sleep 0.5
    cp "$work/copies" "$work/copies.after" 2>/dev/null || true
    # The load itself: smtp-source straight into the sink, no server between
    # (the most either side can show on this machine).
    : >"$work/direct.txt"
    for round in $(seq "$rounds"); do
        local before start end
        before=$(sink_count)
        start=$(date +%s.%N)
        send_load "127.0.0.2:$sink_port" "$sessions" "$m" "$file" || true
        for _ in $(seq 6000); do
            [ "$(sink_count)" -ge $((before + m)) ] && break
            sleep 0.05
        done
        end=$(date +%s.%N)
        awk -v m="$m" -v s="$start" -v e="$end" 'BEGIN {printf "%.1f\n", m / (e - s)}' >>"$work/direct.txt"
    done
    for round in $(seq "$rounds"); do
        dd if=/dev/zero of="$gw/spool/dd.test" bs=5M count=20 oflag=dsync 2>&1 |
            awk '/copied/ {for (i = 1; i <= NF; i++) if ($i == "s,") print $1 / $(i - 1)}' >>"$work/dd.txt"
        rm -f "$gw/spool/dd.test"
    done
    local disk gr
    echo "   5 MiB: smtp-source straight into the sink (no server): $(median <"$work/direct.txt") messages/s"
    disk=$(median <"$work/dd.txt")
    gr=$(awk '{print $2}' "$work/g.txt" | median)
    awk -v d="$disk" -v b="$bytes" -v g="$gr" 'BEGIN {
        printf "   5 MiB: disk limit (dd bs=5M oflag=dsync, median of the rounds) %.1f MB/s = %.1f messages/s;" \
            " gateway relayed %.0f%% of it\n", d / 1e6, d / b, 100 * g / (d / b) }'
    # Bytes copied per byte received, by stage: user copies (memcpy and the
    # like in our code) and kernel copies (each read, recv, write, send).
    awk -v msg="$bytes" -v n=$((m * rounds)) '
        FNR == NR {before[$1 " u"] = $3; before[$1 " k"] = $4; if ($1 == "receive") rb = $2; next}
        {u = $3 - before[$1 " u"]; k = $4 - before[$1 " k"]; if ($1 == "receive") r = $2 - rb
         line = line sprintf(" %s %.2f + %.2f", $1, u / (r > 0 ? r : 1), k / (r > 0 ? r : 1))}
        END {printf "   copies per byte received (user + kernel), %d messages of %d bytes:%s\n", n, msg, line}
    ' "$work/copies.before" "$work/copies.after" 2>/dev/null ||
        echo "   copies: no counters from the gateway"
}
# ---- The scanning run: three sides, each pinned to the same CPUs.
if [ "$scan" -eq 1 ]; then
    # The before-queue peer: a second private Postfix whose smtpd hands
    # every message to clamav-milter, which asks a clamd of its own.
    cm=$work/milter
    start_clamd "$cm"
    mclamd_pid=$started_pid
    cat >"$cm/clamav-milter.conf" <<EOF
MilterSocket unix:$cm/milter.sock
MilterSocketMode 666
FixStaleSocket yes
Foreground yes
PidFile $cm/clamav-milter.pid
TemporaryDirectory $cm/tmp
ClamdSocket unix:$cm/clamd.sock
LogFile $cm/clamav-milter.log
OnClean Accept
OnInfected Reject
OnFail Defer
AddHeader Replace
ReadTimeout 120
EOF
    "${pin[@]}" clamav-milter --config-file="$cm/clamav-milter.conf" >"$cm/milter.out" 2>&1 &
    milter_pid=$!
    for _ in $(seq 600); do
        [ -S "$cm/milter.sock" ] && break
        kill -0 "$milter_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ ! -S "$cm/milter.sock" ]; then
        echo "clamav-milter did not start:" >&2
        cat "$cm/milter.out" "$cm/clamav-milter.log" >&2 || true
        exit 1
    fi
    pfm=$work/postfix-milter
    mkdir -p "$pfm/conf" "$pfm/queue" "$pfm/data"
    pfm_port=$(free_port)
    sed -e "s|$pf/|$pfm/|g" -e '/^content_filter/d' "$pf/conf/main.cf" >"$pfm/conf/main.cf"
    cat >>"$pfm/conf/main.cf" <<EOF
smtpd_milters = unix:$cm/milter.sock
non_smtpd_milters =
milter_protocol = 6
milter_default_action = tempfail
EOF
    sed -n '1,/^postlog/p' "$pf/conf/master.cf" |
        sed "s/^127\.0\.0\.1:$pf_port /127.0.0.1:$pfm_port /" >"$pfm/conf/master.cf"
    chown postfix "$pfm/data"
    "${pin[@]}" postfix -c "$pfm/conf" start-fg >"$pfm/maillog" 2>&1 &
    pfm_started=1
    wait_smtp "$pfm_port" "Postfix with clamav-milter"
    pfm_master=$(head -1 "$pfm/queue/pid/master.pid" | tr -d ' ')

    gcc -O2 -o "$work/smtp_send_distinct" gateway/bench/smtp_send_distinct.c -lpthread

    side_pss() {
        case $1 in
            gateway) pss_kib "$gw_pid" ;;
            gateway2) pss_kib "$gw2_pid" ;;
            clamsmtp) pss_kib "$pf_master" $(pgrep -P "$pf_master" || true) "$clamd_pid" \
                $(pgrep -P "$clamsmtp_pid" || true) "$clamsmtp_pid" ;;
            milter) pss_kib "$pfm_master" $(pgrep -P "$pfm_master" || true) "$mclamd_pid" \
                "$milter_pid" ;;
        esac
    }
    # The pinned CPUs' "busy idle" jiffies from /proc/stat (idle counts
    # iowait too).
    cpu_list=$(python3 -c '
import sys
out = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    out += range(int(a), int(b or a) + 1)
print(" ".join("cpu%d" % c for c in out))' "$cpus")
    # CPU time in ticks a side's processes used so far: Postfix's master
    # with the children it has waited for, its live children, and the
    # scanner daemons (every thread of a process is in its figures).
    proc_ticks() {
        local p total=0 t
        for p in "$@"; do
            t=$(awk '{sub(/^.*\) /, ""); print $12 + $13 + $14 + $15}' "/proc/$p/stat" 2>/dev/null || true)
            total=$((total + ${t:-0}))
        done
        echo "$total"
    }
    side_ticks() {
        case $1 in
            gateway) proc_ticks "$gw_pid" ;;
            gateway2) proc_ticks "$gw2_pid" ;;
            clamsmtp) proc_ticks "$pf_master" $(pgrep -P "$pf_master" || true) "$clamd_pid" \
                "$clamsmtp_pid" ;;
            milter) proc_ticks "$pfm_master" $(pgrep -P "$pfm_master" || true) "$mclamd_pid" \
                "$milter_pid" ;;
        esac
    }
    ncpus=$(wc -w <<<"$cpu_list")
    hz=$(getconf CLK_TCK)
    side_port() {
        case $1 in gateway) echo "$gw_port" ;; gateway2) echo "$gw2_port" ;; clamsmtp) echo "$pf_port" ;; milter) echo "$pfm_port" ;; esac
    }
    cpu_jiffies() {
        awk -v want=" $cpu_list " 'index(want, " " $1 " ") {
            for (i = 2; i <= NF; i++) total += $i; idle += $5 + $6 } END {print total - idle, idle}' /proc/stat
    }
    # The block device under the spools (the line of /proc/diskstats of
    # the partition or disk that holds $work): the milliseconds it had a
    # request in flight ("io_ticks") tell whether the disk rather than the
    # CPUs held a side back.
    disk_name=$(basename "$(readlink -f "/sys/dev/block/$(stat -c '%Hd:%Ld' "$work")")")
    disk_ticks() {
        awk -v d="$disk_name" '$3 == d {print $13; found = 1} END {if (!found) print 0}' /proc/diskstats
    }
    seed=0
    # One measurement: prints "accepted relayed own busy disk" (messages per
    # second; from the first connection until the last message reached the
    # sink, the share of the pinned CPUs the side's own processes used, the
    # share that was busy with anything, the load generator, the sink and
    # whatever else runs on this machine included, and the share of the
    # time the spools' disk was busy) and records the side's PSS after it.
    # kind
    # "same" sends file again and again (smtp-source), "distinct" a message
    # of its own every time, never one sent before in the run.
    measure_scan() {
        local side=$1 sessions=$2 messages=$3 kind=$4 kib=$5 port before target
        local start accepted relayed times j0 j1 t0 t1 d0 d1
        port=$(side_port "$side")
        before=$(sink_count)
        target=$((before + messages))
        j0=$(cpu_jiffies)
        t0=$(side_ticks "$side")
        d0=$(disk_ticks)
        start=$(date +%s.%N)
        if [ "$kind" = same ]; then
            "${pin[@]}" smtp-source -4 -s "$sessions" -m "$messages" -F "$work/msg${kib}k.eml" \
                -f bench@origin.test -t rcpt@dest.test -M client.bench.invalid "127.0.0.1:$port" \
                >>"$work/source.log" 2>&1 ||
                echo "smtp-source reported an error against $side (see $work/source.log)" >&2
            accepted=$(date +%s.%N)
        else
            seed=$((seed + 1))
            if times=$("${pin[@]}" "$work/smtp_send_distinct" 127.0.0.1 "$port" "$sessions" \
                "$messages" "$kib" "$seed" 2>>"$work/source.log"); then :; else
                echo "not every message was accepted by $side (see $work/source.log)" >&2
            fi
            read -r start accepted <<<"$times"
        fi
        for _ in $(seq 12000); do
            [ "$(sink_count)" -ge "$target" ] && break
            sleep 0.02
        done
        relayed=$(date +%s.%N)
        t1=$(side_ticks "$side")
        j1=$(cpu_jiffies)
        d1=$(disk_ticks)
        if [ "$(sink_count)" -lt "$target" ]; then
            echo "$side: only $(($(sink_count) - before)) of $messages messages reached the sink" >&2
        fi
        awk -v m="$messages" -v s="$start" -v a="$accepted" -v r="$relayed" -v j0="$j0" -v j1="$j1" \
            -v own=$((t1 - t0)) -v hz="$hz" -v n="$ncpus" -v disk=$((d1 - d0)) \
            'BEGIN {split(j0, x, " "); split(j1, y, " "); b = y[1] - x[1]; i = y[2] - x[2];
                    d = disk / (10 * (r - s));
                    printf "%.1f %.1f %.0f %.0f %.0f\n", m / (a - s), m / (r - s),
                           100 * own / (hz * n * (r - s)), (b + i > 0 ? 100 * b / (b + i) : 0),
                           (d > 100 ? 100 : d)}'
        side_pss "$side" >>"$work/$side.pss"
    }
    # The sides of every row: the gateway, the second build's gateway when
    # there is one, and the peers unless ZELORM_BENCH_PEERS=0 leaves them
    # out (a quicker weighing of two builds).
    peers=(clamsmtp milter)
    [ "${ZELORM_BENCH_PEERS:-1}" != 0 ] || peers=()
    sides=(gateway ${gw2_pid:+gateway2} "${peers[@]}")
    # One row: the sides in turns (who goes first moves round by round),
    # every side's medians and busy share, and for each other side the
    # ratio of relayed rates: median of the rounds, each round, min..max.
    compare_scan() {
        local label=$1 sessions=$2 messages=$3 kind=$4 kib=$5 round i side
        for side in "${sides[@]}"; do : >"$work/$side.txt"; done
        for round in $(seq "$rounds"); do
            for i in "${!sides[@]}"; do
                side=${sides[$(((round + i) % ${#sides[@]}))]}
                measure_scan "$side" "$sessions" "$messages" "$kind" "$kib" >>"$work/$side.txt"
            done
        done
        printf '%s (CPUs %s)\n' "$label" "$cpus"
        local acc rel
        for side in "${sides[@]}"; do
            acc=$(awk '{print $1}' "$work/$side.txt" | median)
            rel=$(awk '{print $2}' "$work/$side.txt" | median)
            printf '   %-9s %8.0f / %6.0f (%.2f)   CPUs busy: its own %3.0f%%, all %3.0f%%; disk busy %3.0f%%\n' \
                "$side" "$acc" "$rel" "$(awk -v a="$acc" -v r="$rel" 'BEGIN {print (a > 0 ? r / a : 0)}')" \
                "$(awk '{print $3}' "$work/$side.txt" | median)" \
                "$(awk '{print $4}' "$work/$side.txt" | median)" \
                "$(awk '{print $5}' "$work/$side.txt" | median)"
        done
        local ratios
        for side in ${gw2_pid:+gateway2} "${peers[@]}"; do
            ratios=$(paste -d' ' <(awk '{print $2}' "$work/gateway.txt") \
                <(awk '{print $2}' "$work/$side.txt") |
                awk '{printf "%.2f\n", ($2 > 0 ? $1 / $2 : 0)}')
            printf '   ratio relayed gateway / %-8s %5.2f  (rounds %s; %s..%s)\n' "$side" \
                "$(median <<<"$ratios")" "$(echo $ratios)" \
                "$(sort -g <<<"$ratios" | head -1)" "$(sort -g <<<"$ratios" | tail -1)"
        done
    }

    make_message 5 "$work/msg5k.eml"
    make_message 200 "$work/msg200k.eml"
    echo "== smtp scanning: the gateway scanning (SMTPIncoming $incoming, SMTPOutgoing $outgoing,"
    echo "   address cap $incoming) beside Postfix $(postconf -h mail_version) with clamsmtp" \
        "$(clamsmtpd -v 2>&1 | head -1 | awk '{print $NF}' | tr -d '()') after the queue" \
        "(content filter, 20 at once)"
    echo "   and beside Postfix with clamav-milter $(clamav-milter -V | awk '{print $2}' | cut -d/ -f1)" \
        "before the queue; each peer with its own clamd" \
        "$(clamd -V | awk '{print $2}' | cut -d/ -f1) (MaxThreads $outgoing);"
    echo "   all with the same $(cat "${signatures[@]}" | wc -l) signatures. Messages with a base64" \
        "attachment, one a session,"
    echo "   the same one again or a distinct one each time; every process pinned to CPUs $cpus;"
    echo "   $rounds rounds, medians in messages/s accepted / relayed (relayed / accepted)"
    # Warm every side up (first connections, processes started).
    for side in "${sides[@]}"; do
        measure_scan "$side" 4 40 same 5 >/dev/null
        : >"$work/$side.pss"
    done
    # wanted_scan row: whether ZELORM_BENCH_SCAN_ROWS asks for the row.
    wanted_scan() { [[ " $scan_rows " == *" $1 "* ]]; }
    for kind in same distinct; do
        ! wanted_scan 1 || compare_scan "1 session, 5 KiB, $kind" 1 200 "$kind" 5
        ! wanted_scan 20 || compare_scan "20 sessions, 5 KiB, $kind" 20 1000 "$kind" 5
        ! wanted_scan 100 || compare_scan "100 sessions, 5 KiB, $kind" 100 1000 "$kind" 5
        ! wanted_scan 200KiB || compare_scan "20 sessions, 200 KiB, $kind" 20 300 "$kind" 200
    done
    # Sustained load: many more messages at once than the rows above, where
    # a relay that falls behind shows as relayed well under accepted (the
    # spool then grows for as long as the load lasts).
    sustained=${ZELORM_BENCH_SUSTAINED:-5000}
    ! wanted_scan sustained ||
        compare_scan "100 sessions, 5 KiB, distinct, $sustained messages (sustained)" 100 \
            "$sustained" distinct 5
    # Every measured side's memory, in the order of the sides.
    memory=
    for side in "${sides[@]}"; do
        case $side in
            gateway) name="gateway" ;;
            gateway2) name="the second gateway" ;;
            clamsmtp) name="Postfix with clamsmtpd and clamd" ;;
            milter) name="Postfix with clamav-milter and clamd" ;;
        esac
        memory+="${memory:+, }$name $(sort -g "$work/$side.pss" | tail -1)"
    done
    echo "   memory (PSS, KiB, largest after a measurement): $memory"
    echo "   peak resident memory of the gateway: $(awk '/^VmHWM/ {print $2}' "/proc/$gw_pid/status") KiB"
    # Every side really scanned: a message with the EICAR test string in an
    # attachment, sent to each after the measurements, is found by each (the
    # gateway records it in its activity log; each clamd logs it; clamsmtpd
    # drops the message, clamav-milter has it refused).
    python3 - "$work/eicar.eml" <<'EOF'
import base64, sys
eicar = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
with open(sys.argv[1], "w") as f:
    f.write("From: bench@origin.test\nTo: rcpt@dest.test\nSubject: test file\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=\"=-b\"\n\n--=-b\nContent-Type: text/plain\n\n"
            "attached\n--=-b\nContent-Type: application/octet-stream; name=\"eicar.com\"\n"
            "Content-Transfer-Encoding: base64\n\n%s--=-b--\n" % base64.encodebytes(eicar).decode())
EOF
    for port in "$gw_port" "$pf_port" "$pfm_port"; do
        smtp-source -4 -F "$work/eicar.eml" -f bench@origin.test -t rcpt@dest.test \
            -M client.bench.invalid "127.0.0.1:$port" >>"$work/source.log" 2>&1 || true
    done
    gw_found=no
    clamd_found=no
    milter_found=no
    for _ in $(seq 300); do
        grep -rqs "Zelorm.Test.EICAR" "$gw/log" && gw_found=yes
        grep -qs "Zelorm.Test.EICAR.*FOUND" "$cl/clamd.log" && clamd_found=yes
        grep -qs "Zelorm.Test.EICAR.*FOUND" "$cm/clamd.log" && milter_found=yes
        [ "$gw_found$clamd_found$milter_found" = yesyesyes ] && break
        sleep 0.1
    done
    echo "   the EICAR test message found: gateway $gw_found, clamd of clamsmtp $clamd_found," \
        "clamd of clamav-milter $milter_found"
    # The idle sessions were weighed in the run without scanning.
    exit 0
fi

# The scanning run ended above: from here on, the mail flow alone.
echo "== smtp: the gateway (SMTPIncoming $incoming, SMTPOutgoing $outgoing, address cap $incoming:"
echo "   all sessions from 127.0.0.1) beside Postfix $(postconf -h mail_version) (defaults: 100"
echo "   processes, 20 deliveries to one destination); 5 KiB messages, one a session,"
echo "   smtp-source -> server -> smtp_sink_count; every process on CPUs $cpus; $rounds rounds,"
echo "   medians in messages/s"
# Warm both up (first connections, processes started).
measure gateway "$gw_port" 4 40 >/dev/null
measure postfix "$pf_port" 4 40 >/dev/null
: >"$work/gateway.rss"
: >"$work/postfix.rss"
printf '%-16s %22s %22s %16s\n' "sessions" "gateway acc / relayed" "postfix acc / relayed" "ratio acc / rel"
for row in $rows; do
    case $row in
        5MiB) big_row ;;
        *) compare "$row" "$row" "$(messages_for "$row")" ;;
    esac
done
echo "   memory (PSS) after the measurements (largest): gateway $(sort -g "$work/gateway.rss" | tail -1) KiB," \
    "Postfix $(sort -g "$work/postfix.rss" | tail -1) KiB (master and children)"
echo "   peak resident memory of the gateway: $(awk '/^VmHWM/ {print $2}' "/proc/$gw_pid/status") KiB"

# Open idle sessions: hold them after the greeting and weigh the growth.
idle_growth() {
    local port=$1 side=$2 before after
    before=$([ "$side" = gateway ] && gw_rss || pf_rss)
    python3 - "$port" "$idle" "$work/idle.ready" <<'EOF' &
import socket, sys, time
port, n, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    held.append(s)
for s in held:
    assert s.recv(512).startswith(b"220")
open(ready, "w").close()
time.sleep(30)
EOF
    local holder=$!
    for _ in $(seq 600); do
        [ -e "$work/idle.ready" ] && break
        sleep 0.05
    done
    sleep 1
    after=$([ "$side" = gateway ] && gw_rss || pf_rss)
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    rm -f "$work/idle.ready"
    awk -v a="$after" -v b="$before" -v n="$idle" 'BEGIN {printf "%.0f", (a - b) / n}'
}
[ "$idle" -gt 0 ] || exit 0
echo "   per open idle session ($idle sessions): gateway $(idle_growth "$gw_port" gateway) KiB," \
    "Postfix $(idle_growth "$pf_port" postfix) KiB"
# The gateway's session threads exist before any session: their share of
# the memory it had at start is the most a session can cost it.
echo "   gateway at start, before any session: $gw_start_rss KiB for $incoming session workers" \
    "($((gw_start_rss / incoming)) KiB a worker at most)"
