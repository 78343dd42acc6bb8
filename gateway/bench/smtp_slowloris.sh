#!/usr/bin/env bash
# Slow clients against the gateway: ten loopback addresses (127.0.0.2 to
# 127.0.0.11) open eight SMTP connections each and keep them trickling (a
# NOOP every 3 s once greeted), and eight web connections each that send
# their request head a byte a second and never finish it. Meanwhile a
# legitimate client from 127.0.0.1 connects again and again: printed are
# the seconds it waits for its SMTP greeting and for an answer of the web
# administration, each sample capped (a cap reached counts as the cap, and
# is marked "+"), with median and maximum. The gateway runs with the
# default configuration (30 session workers, 50 web workers, the default
# per-address caps), from an instance of its own under a temporary
# directory. All traffic stays on loopback.
#
#   gateway/bench/smtp_slowloris.sh [samples]
#
# ZELORM_BENCH_BIN names another directory of built programs (a copy of
# build/release/bin from another revision, e.g. main's) to print the figure
# before a change; ZELORM_BENCH_CATALOGS then names that build's compiled
# catalogues (default: build/release/data/catalog).
#
# Called by scripts/bench smtp-slowloris, which has built build/release.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/bench-lib.sh
samples=${1:-6}
build=build/release
bin=${ZELORM_BENCH_BIN:-$build/bin}
catalogs=${ZELORM_BENCH_CATALOGS:-$build/data/catalog}

work=$(mktemp -d /tmp/zelorm-slowloris-XXXXXX)
gw_pid=
locks=
cleanup() {
    if [ -n "$gw_pid" ]; then
        kill "$gw_pid" 2>/dev/null || true
        wait "$gw_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
    remove_lock_folder "$locks" "$work"
}
trap cleanup EXIT

gw=$work/gateway
locks=$(prepare_gateway_instance "$gw" "$catalogs" zelorm-slowloris-locks)
smtp_port=$(free_port)
http_port=$(free_port)
sed -e "s/SMTPPort=[0-9]*/SMTPPort=$smtp_port/" \
    -e "s/RelayHostPort=[0-9]*/RelayHostPort=$(free_port)/" \
    -e "s/RelayHost=[^,]*/RelayHost=127.0.0.2/" \
    data/config/shared-config >"$gw/local/shared-config"
write_gateway_registry "$gw" "$http_port"
ZELORM_REGISTRY="$gw/registry.reg" ZELORM_LOCK_DIR="$locks" \
    "$bin/mkdefset" --common-files "$gw/common" --date "$(date -u +%Y%m%d)" --revision 1 \
    --app ZELORM_20 data/defs/zelorm.ndb data/defs/zelorm.hdb >/dev/null
ZELORM_REGISTRY="$gw/registry.reg" ZELORM_LOCK_DIR="$locks" ZELORM_EVENTLOG="$gw/events" \
    "$bin/zelorm" -debug >"$gw/out" 2>&1 &
gw_pid=$!

echo "gateway: $bin/zelorm, SMTP 127.0.0.1:$smtp_port, web 127.0.0.1:$http_port"
timeout 170 python3 - "$smtp_port" "$http_port" "$samples" <<'EOF'
import socket, statistics, sys, threading, time

smtp_port, http_port, samples = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
ADDRESSES = ["127.0.0.%d" % host for host in range(2, 12)]
PER_ADDRESS = 8
SMTP_CAP, HTTP_CAP = 20.0, 10.0

def wait_for_greeting(deadline=60):
    end = time.time() + deadline
    while time.time() < end:
        try:
            s = socket.create_connection(("127.0.0.1", smtp_port), timeout=2)
            ok = s.recv(512).startswith(b"220")
            s.sendall(b"QUIT\r\n")
            s.close()
            if ok:
                return
        except OSError:
            pass
        time.sleep(0.2)
    sys.exit("the gateway did not start")

wait_for_greeting()

stop = threading.Event()

def trickle(source, port, smtp):
    """One trickling connection, opened again whenever the server ends it."""
    while not stop.is_set():
        try:
            s = socket.socket()
            s.bind((source, 0))
            s.settimeout(1)
            s.connect(("127.0.0.1", port))
            if not smtp:
                s.sendall(b"GET / HTTP/1.0\r\nX-Slow: ")
            greeted = False
            last = 0.0
            while not stop.is_set():
                try:
                    data = s.recv(4096)
                    if not data:
                        break
                    greeted = greeted or data.startswith(b"220")
                except socket.timeout:
                    pass
                now = time.time()
                if smtp and greeted and now - last >= 3:
                    s.sendall(b"NOOP\r\n")
                    last = now
                elif not smtp and now - last >= 1:
                    s.sendall(b"x")
                    last = now
        except OSError:
            time.sleep(0.2)
        finally:
            s.close()

threads = []
for source in ADDRESSES:
    for _ in range(PER_ADDRESS):
        for port, smtp in ((smtp_port, True), (http_port, False)):
            t = threading.Thread(target=trickle, args=(source, port, smtp), daemon=True)
            t.start()
            threads.append(t)
time.sleep(8)  # every worker held, the rest of the tricklers queued

def smtp_wait():
    start = time.time()
    try:
        s = socket.create_connection(("127.0.0.1", smtp_port), timeout=SMTP_CAP)
        s.settimeout(max(0.1, SMTP_CAP - (time.time() - start)))
        data = s.recv(512)
        waited = time.time() - start
        s.sendall(b"QUIT\r\n")
        s.close()
        return (waited, False) if data.startswith(b"220") else (SMTP_CAP, True)
    except OSError:
        return (SMTP_CAP, True)

def http_wait():
    start = time.time()
    try:
        s = socket.create_connection(("127.0.0.1", http_port), timeout=HTTP_CAP)
        s.sendall(b"GET /no/such/page HTTP/1.0\r\n\r\n")
        s.settimeout(max(0.1, HTTP_CAP - (time.time() - start)))
        data = s.recv(512)
        waited = time.time() - start
        s.close()
        return (waited, False) if data.startswith(b"HTTP/") else (HTTP_CAP, True)
    except OSError:
        return (HTTP_CAP, True)

results = {"smtp": [], "http": []}
for _ in range(samples):
    pair = {}
    a = threading.Thread(target=lambda: pair.__setitem__("smtp", smtp_wait()))
    b = threading.Thread(target=lambda: pair.__setitem__("http", http_wait()))
    a.start(); b.start(); a.join(); b.join()
    results["smtp"].append(pair["smtp"])
    results["http"].append(pair["http"])
    time.sleep(1)
stop.set()

def show(name, rows):
    values = [v for v, _ in rows]
    text = " ".join("%.2f%s" % (v, "+" if capped else "") for v, capped in rows)
    print("%-34s median %6.2f s  max %6.2f s   [%s]"
          % (name, statistics.median(values), max(values), text))

print("10 addresses x 8 trickling SMTP and 8 trickling web connections each;")
print("a legitimate client from 127.0.0.1 waits (%d samples, + = cap reached):" % samples)
show("for its SMTP greeting (cap %.0f s)" % SMTP_CAP, results["smtp"])
show("for the admin page (cap %.0f s)" % HTTP_CAP, results["http"])
EOF
