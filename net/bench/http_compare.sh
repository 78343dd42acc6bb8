#!/usr/bin/env bash
# Static files from our web server beside nginx, on this machine in one run:
# both serve the same 2 KiB and 1 MiB files from one directory on 127.0.0.1,
# and wrk loads them in turn, round after round, the order swapped every
# round, so that whatever else the machine does falls on both alike. Both
# servers and wrk are pinned to one CPU set (taskset), so the load
# generator takes its CPU time from the same cores on either side. Prints,
# per row, the median requests per second of each side, the ratio of the
# medians (ours / nginx), every round's ratio and their min..max, and each
# server's peak resident memory.
#
# Keep-alive off: wrk asks every request with "Connection: close" and nginx
# is told to close every connection (keepalive_timeout 0), as our server
# does after every response. Keep-alive on: wrk keeps connections open and
# nginx serves many requests on each; our server still closes them.
# Every request comes from 127.0.0.1, so our server's per-address cap is
# raised to the worker count (said beside the figures).
#
#   net/bench/http_compare.sh [rounds] [seconds per measurement]
#
# Environment: ZELORM_BENCH_CPUS, the CPU set for both servers and wrk
# (taskset list; default the first half of the CPUs this process may use,
# at least 2); ZELORM_BENCH_WORKERS, our connection workers (default as
# many as nginx has worker processes: one per CPU of the set; more workers
# than CPUs only add idle threads to wake); ZELORM_BENCH_BIN, the
# directory of http_bench_server
# (default build/release/bin, for figures of another revision's build);
# ZELORM_BENCH_KEEPALIVE, the keep-alive modes to measure (default "off on";
# "off" alone halves the run when only those rows are wanted).
#
# Called by scripts/bench http, which has built build/release.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/bench-lib.sh
rounds=${1:-5}
seconds=${2:-2}
bin=${ZELORM_BENCH_BIN:-build/release/bin}

# The CPU set: a list taskset understands, and how many CPUs it holds.
if [ -n "${ZELORM_BENCH_CPUS:-}" ]; then
    cpus=$ZELORM_BENCH_CPUS
else
    mapfile -t allowed < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
    half=$(((${#allowed[@]} + 1) / 2))
    ((half >= 2)) || half=${#allowed[@]}
    cpus=$(IFS=,; echo "${allowed[*]:0:$half}")
fi
ncpus=$(python3 -c '
import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b or a) - int(a) + 1
print(n)' "$cpus")
pin=(taskset -c "$cpus")
workers=${ZELORM_BENCH_WORKERS:-$ncpus}
# wrk's threads: one per CPU of the set, never more than the connections.
wrk_threads() { local c=$1; echo $((c < ncpus ? c : ncpus)); }

work=$(mktemp -d)
# nginx's workers run as an unprivileged user and must read the files.
chmod 755 "$work"
ours_pid=
nginx_pid=
cleanup() {
    for pid in $ours_pid $nginx_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/static" "$work/spool" "$work/locks" "$work/nginx"
head -c 2048 /dev/urandom | base64 -w 76 | head -c 2048 >"$work/static/small.html"
head -c 1048576 /dev/urandom >"$work/static/large.bin"
chmod 644 "$work/static/"*

start_nginx() {
    local keepalive=$1 port
    port=$(free_port)
    cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes $ncpus;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    keepalive_timeout $keepalive;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$port backlog=4096;
        location /static/ { alias $work/static/; }
    }
}
EOF
    "${pin[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
    nginx_pid=$!
    nginx_port=$port
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$port/static/small.html" && return 0
        sleep 0.1
    done
    echo "nginx did not start" >&2
    exit 1
}

stop_nginx() {
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
}

start_ours() {
    ZELORM_LOCK_DIR="$work/locks" "${pin[@]}" "$bin/http_bench_server" "$work/static" \
        "$work/spool" "$workers" "$workers" >"$work/server.out" &
    ours_pid=$!
    ours_port=
    for _ in $(seq 100); do
        ours_port=$(awk '/^port / {print $2}' "$work/server.out")
        [ -n "$ours_port" ] && return 0
        sleep 0.1
    done
    echo "our server did not start" >&2
    exit 1
}

# Peak resident memory in KiB of a process and its children (nginx's
# workers are children of its master).
peak_kib() {
    local pid=$1 total=0 p
    for p in $pid $(pgrep -P "$pid" || true); do
        total=$((total + $(awk '/^VmHWM/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
    done
    echo "$total"
}

# Requests per second of one wrk run (completed responses). Socket errors
# and non-2xx answers are reported on standard error beside the figures.
rate() {
    local url=$1 clients=$2 keep=$3 args=()
    [ "$keep" = on ] || args=(-H "Connection: close")
    "${pin[@]}" wrk -t "$(wrk_threads "$clients")" -c "$clients" -d "${seconds}s" "${args[@]}" \
        "$url" >"$work/wrk.txt" 2>&1 || true
    if grep -qE '^\s*(Socket errors|Non-2xx)' "$work/wrk.txt"; then
        echo "wrk reported errors at $url: $(grep -E '^\s*(Socket errors|Non-2xx)' "$work/wrk.txt" |
            tr -s ' ' | tr '\n' ';')" >&2
    fi
    awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt"
}

start_ours
echo "== http: our server ($workers connection workers, address cap $workers: all from 127.0.0.1)"
echo "   beside nginx ($ncpus worker processes); both servers and wrk pinned to CPUs $cpus"
echo "   $rounds rounds of $seconds s each, order swapped every round; medians in requests/s,"
echo "   ratio = ours / nginx (of the medians), then each round's ratio and their min..max"
printf '%-34s %10s %10s %6s  %s\n' "work" "ours" "nginx" "ratio" "rounds (min..max)"
for keepalive in ${ZELORM_BENCH_KEEPALIVE:-off on}; do
    if [ "$keepalive" = off ]; then start_nginx 0; else start_nginx 65; fi
    for file in small.html large.bin; do
        for clients in 8 64; do
            : >"$work/ours.rates"
            : >"$work/nginx.rates"
            : >"$work/ratios"
            for round in $(seq "$rounds"); do
                if ((round % 2)); then
                    o=$(rate "http://127.0.0.1:$ours_port/static/$file" "$clients" "$keepalive")
                    n=$(rate "http://127.0.0.1:$nginx_port/static/$file" "$clients" "$keepalive")
                else
                    n=$(rate "http://127.0.0.1:$nginx_port/static/$file" "$clients" "$keepalive")
                    o=$(rate "http://127.0.0.1:$ours_port/static/$file" "$clients" "$keepalive")
                fi
                echo "${o:-0}" >>"$work/ours.rates"
                echo "${n:-0}" >>"$work/nginx.rates"
                awk -v a="${o:-0}" -v b="${n:-0}" 'BEGIN {printf "%.2f\n", (b > 0 ? a / b : 0)}' \
                    >>"$work/ratios"
            done
            ours=$(median <"$work/ours.rates")
            theirs=$(median <"$work/nginx.rates")
            size=$([ "$file" = small.html ] && echo "2 KiB" || echo "1 MiB")
            printf '%-34s %10.0f %10.0f %6.2f  %s (%s..%s)\n' \
                "$size, $clients clients, keep-alive $keepalive" "$ours" "$theirs" \
                "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {print (b > 0 ? a / b : 0)}')" \
                "$(paste -sd' ' "$work/ratios")" "$(sort -g "$work/ratios" | head -1)" \
                "$(sort -g "$work/ratios" | tail -1)"
        done
    done
    nginx_peak=$(peak_kib "$nginx_pid")
    stop_nginx
    echo "   peak memory, keep-alive $keepalive: nginx ${nginx_peak} KiB (master and workers)"
done
echo "   peak memory: ours $(peak_kib "$ours_pid") KiB"
