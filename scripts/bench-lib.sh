# Shell functions the side-by-side benchmarks share; sourced, never run.
#
#   free_port                 a free TCP port on 127.0.0.1
#   wait_smtp PORT WHAT       waits (a minute at most) until an SMTP server
#                             greets at 127.0.0.1:PORT; exits 1 naming WHAT
#   median                    the median of the numbers on standard input
#   write_gateway_registry GW [HTTP_PORT]
#                             the registry file GW/registry.reg of a gateway
#                             instance under GW (install, spool, local and
#                             log folders), with its web administration on
#                             HTTP_PORT when given (else the default port)
#   prepare_gateway_instance GW CATALOGS LOCK_PREFIX
#                             the private folders of a gateway instance under
#                             GW with the catalogues of CATALOGS and the
#                             default vendor and local configuration; prints
#                             its lock folder (see the function)
#   remove_lock_folder LOCKS GW
#                             removes that lock folder when it lies outside
#                             GW (inside, it goes with the instance)
#
# Every benchmark starts its own gateway instance under a temporary folder,
# so that runs on one machine never meet the system's own or each other's.

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_smtp() {
    local port=$1 what=$2
    for _ in $(seq 600); do
        python3 - "$port" <<'PY' 2>/dev/null && return 0
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1)
assert s.recv(512).startswith(b"220")
s.sendall(b"QUIT\r\n")
PY
        sleep 0.1
    done
    echo "$what did not start" >&2
    exit 1
}

median() {
    sort -g | awk '{a[NR] = $1} END {print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2)}'
}

write_gateway_registry() {
    local gw=$1 http_port=${2:-}
    local http=()
    [ -z "$http_port" ] || http=("$(printf '"HTTPPort"=dword:%08x' "$http_port")")
    printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
        '[HKEY_LOCAL_MACHINE\SOFTWARE\Quorvane]' \
        "\"SharedConfigFile\"=\"$gw/local/shared-config\"" '' \
        '[HKEY_LOCAL_MACHINE\SOFTWARE\Quorvane\ZELORM]' \
        "\"InstallDir\"=\"$gw/install\"" "\"MailDir\"=\"$gw/spool\"" \
        "\"LocalDir\"=\"$gw/local\"" "\"LogDir\"=\"$gw/log\"" \
        "${http[@]}" >"$gw/registry.reg"
}

# The lock files live in memory, as under the default /run/zelorm/locks (a
# tmpfs on Debian): on a disk, making and removing a message's lock file
# costs as much as a sync. A fresh folder LOCK_PREFIX-XXXXXX on /run, or on
# /dev/shm where /run is not a tmpfs, is printed (the caller removes it);
# GW/locks where neither is. The shared configuration is the caller's.
prepare_gateway_instance() {
    local gw=$1 catalogs=$2 prefix=$3 base locks
    mkdir -p "$gw/install/vendor" "$gw/spool" "$gw/local" "$gw/log" "$gw/common"
    chmod 700 "$gw/install" "$gw/spool" "$gw/local" "$gw/log" "$gw/common"
    locks=$gw/locks
    for base in /run /dev/shm; do
        if [ -w "$base" ] && [ "$(stat -f -c %T "$base" 2>/dev/null)" = tmpfs ]; then
            locks=$(mktemp -d "$base/$prefix-XXXXXX")
            break
        fi
    done
    mkdir -p "$locks"
    chmod 700 "$locks"
    cp "$catalogs/messages" "$catalogs/tkmessages" "$gw/install/"
    cp data/config/vendor-config "$gw/install/vendor/vendor-config"
    cp data/config/local-config "$gw/local/local-config"
    echo "$locks"
}

remove_lock_folder() {
    local locks=$1 gw=$2
    case $locks in "" | "$gw"/*) ;; *) rm -rf "$locks" ;; esac
}
