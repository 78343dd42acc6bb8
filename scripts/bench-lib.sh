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
