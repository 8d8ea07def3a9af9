# Shared by the TLS integration tests (sourced): a test CA made with openssl,
# the private Postfix and Dovecot started with their TLS ports, a password file,
# and small helpers. Environment: KITE_SENDKITE, KITE_FETCHKITE, KITE_SERVERS;
# KITE_SMTP_PORT / KITE_POP3_PORT choose other ports (the TLS ports follow them).
set -euo pipefail

: "${KITE_SENDKITE:?path of the sendkite program}"
: "${KITE_FETCHKITE:?path of the fetchkite program}"
# shellcheck source=../servers/with-servers.sh
. "${KITE_SERVERS:?path of tests/servers}/with-servers.sh"
command -v openssl >/dev/null || fail "openssl missing"

kite_work tls
CERTS=$WORK/certs
bash "$KITE_SERVERS/tls-certs.sh" "$CERTS"
KITE_TLS_DIR=$CERTS kite_start_servers "$WORK/state"

CA=$CERTS/ca.pem
OTHER_CA=$CERTS/other-ca.pem
PIN=$(openssl x509 -in "$CERTS/server.pem" -noout -fingerprint -sha256 | cut -d= -f2)
WRONG_PIN=$(openssl x509 -in "$CA" -noout -fingerprint -sha256 | cut -d= -f2)
PASSWORD_FILE=$WORK/password
printf '%s\n' "$KITE_POP3_PASS" >"$PASSWORD_FILE"
chmod 600 "$PASSWORD_FILE"
WRONG_PASSWORD_FILE=$WORK/wrong-password
printf 'not-%s\n' "$KITE_POP3_PASS" >"$WRONG_PASSWORD_FILE"
chmod 600 "$WRONG_PASSWORD_FILE"

# run NAME RC PROGRAM ARG...: runs the program in WORK (bounded), output in
# WORK/NAME.out; fails unless it ends with exit code RC.
run() {
    local name=$1 want=$2 rc
    shift 2
    set +e
    (cd "$WORK" && timeout 60 "$@") >"$WORK/$name.out" 2>&1
    rc=$?
    set -e
    if [ "$rc" -ne "$want" ]; then
        cat "$WORK/$name.out" >&2
        fail "$name: exit code $rc, expected $want"
    fi
}

# has NAME [-x] TEXT: the output of run NAME holds TEXT (with -x: as a whole line).
has() {
    local name=$1 whole=()
    shift
    if [ "$1" = -x ]; then
        whole=(-x)
        shift
    fi
    grep -qF "${whole[@]}" -e "$1" "$WORK/$name.out" || {
        cat "$WORK/$name.out" >&2
        fail "$name: no '$1' in the output"
    }
}
lacks() {
    local name=$1 text=$2
    ! grep -qF -e "$text" "$WORK/$name.out" || fail "$name: '$text' in the output"
}

# report NAME CLASS MESSAGE: the run ended with this failure report.
report() {
    local name=$1 class=$2 message=$3
    has "$name" -x "an exception $class has occured. Message:"
    has "$name" -x "$message"
}
