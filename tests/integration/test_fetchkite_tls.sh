#!/usr/bin/env bash
# fetchkite against a real Dovecot with TLS, with a test CA made by openssl: a
# fetch with STLS and one with TLS from the start (password from a file,
# SCRAM-SHA-256), STLS where Dovecot refuses plaintext logins, IPv6 on [::1];
# and the failures that must leave every message on the server: a wrong CA, a
# wrong host name, a wrong pin, a wrong password, a server without STLS and
# TLS modes that do not match the port.
set -euo pipefail
# shellcheck source=tls-common.sh
. "$(dirname "$0")/tls-common.sh"

POP3=localhost:$KITE_POP3_PORT
POP3S=localhost:$KITE_POP3S_PORT
n=0
# waiting COUNT: put COUNT new messages on the server.
waiting() {
    local i
    for ((i = 0; i < $1; i++)); do
        n=$((n + 1))
        printf '%s\r\n' "From: <ann@kite.test>" "To: <$KITE_RCPT>" "Subject: fetch $n" "" \
            "message $n" >"$WORK/m$n"
        bash "$SERVERS" put "$STATE" "$WORK/m$n" >/dev/null
    done
}
# fetched NAME DIR COUNT: run NAME stored COUNT files in DIR and emptied the server.
fetched() {
    local count
    count=$(find "$WORK/$2" -name 'FKIT*.MSG' | wc -l)
    [ "$count" -eq "$3" ] || fail "$1: $count files in $2, expected $3"
    [ "$(bash "$SERVERS" count "$STATE")" -eq 0 ] || fail "$1: messages left on the server"
}
# stayed NAME: run NAME stored nothing and the message is still on the server.
stayed() {
    [ -z "$(ls -A "$WORK/none")" ] || fail "$1: files were stored"
    [ "$(bash "$SERVERS" count "$STATE")" -eq 1 ] || fail "$1: the message left the server"
}
mkdir "$WORK/stls" "$WORK/tls" "$WORK/strict" "$WORK/six" "$WORK/none"
user=(kite "$KITE_POP3_PASS")

waiting 2
run stls 0 "$KITE_FETCHKITE" -Sstarttls "-C$CA" -Wwire.log "$POP3" "${user[@]}" stls
has stls -x "> STLS"
has stls "TLS: TLSv1."
has stls -x "> PASS ****************"
has stls -x "< +OK Logged in."
fetched stls stls 2
grep -qxF $'PASS ****************\r' "$WORK/wire.log" || fail "stls: no masked PASS in the log"
! grep -qF -e "$KITE_POP3_PASS" "$WORK/wire.log" || fail "stls: the password shows in the log"

waiting 1
run tls-scram 0 "$KITE_FETCHKITE" -Stls "-C$CA" -ASCRAM-SHA-256 "-K$PASSWORD_FILE" "$POP3S" \
    kite - tls
has tls-scram -x "> AUTH SCRAM-SHA-256"
has tls-scram -x "> ****************"
fetched tls-scram tls 1

# On 127.0.0.3 Dovecot takes no password in clear: the plain login is refused,
# the same login after STLS succeeds.
waiting 1
run strict-plain 1 "$KITE_FETCHKITE" "$KITE_POP3_STRICT_HOST:$KITE_POP3_PORT" "${user[@]}" none
has strict-plain "Plaintext authentication disallowed"
stayed strict-plain
run strict-stls 0 "$KITE_FETCHKITE" -Sstarttls "-C$CA" "-F$PIN" \
    "$KITE_POP3_STRICT_HOST:$KITE_POP3_PORT" "${user[@]}" strict
has strict-stls "certificate of $KITE_POP3_STRICT_HOST verified, fingerprint as pinned"
fetched strict-stls strict 1

if [ "$KITE_IPV6" = yes ]; then
    waiting 1
    run ipv6 0 "$KITE_FETCHKITE" -Stls "-C$CA" "[::1]:$KITE_POP3S_PORT" "${user[@]}" six
    has ipv6 -x "connected to host [::1]:$KITE_POP3S_PORT ([::1]:$KITE_POP3S_PORT)"
    fetched ipv6 six 1
else
    echo "NOTE: no IPv6 on this machine; the [::1] case is left out"
fi

# Everything below fails, and the message stays on the server.
waiting 1
run wrong-ca 1 "$KITE_FETCHKITE" -Stls "-C$OTHER_CA" "$POP3S" "${user[@]}" none
report wrong-ca eTls \
    "certificate of localhost not accepted: unknown issuer (unable to get local issuer certificate)"
lacks wrong-ca "> USER"
stayed wrong-ca

run wrong-host 1 "$KITE_FETCHKITE" -Sstarttls "-C$CA" "127.0.0.1:$KITE_POP3_PORT" "${user[@]}" none
report wrong-host eTls \
    "certificate of 127.0.0.1 not accepted: host name mismatch (IP address mismatch)"
lacks wrong-host "> USER"
stayed wrong-host

run wrong-pin 1 "$KITE_FETCHKITE" -Stls "-C$CA" "-F$WRONG_PIN" "$POP3S" "${user[@]}" none
report wrong-pin eTls "certificate of localhost not accepted: it does not match the pinned fingerprint (its SHA-256 fingerprint is $PIN)"
stayed wrong-pin

run wrong-password 1 "$KITE_FETCHKITE" -Stls "-C$CA" "-K$WRONG_PASSWORD_FILE" "$POP3S" kite - none
report wrong-password ePop3 "[AUTH] Authentication failed."
stayed wrong-password

run tls-on-plain-port 1 "$KITE_FETCHKITE" -Stls "-C$CA" "$POP3" "${user[@]}" none
report tls-on-plain-port eTls "no TLS from localhost: it answered in plain text (\"+OK Dovecot ready.\"); this port is for plain connections (with STARTTLS or STLS), not for TLS from the start"
stayed tls-on-plain-port

run plain-on-tls-port 1 "$KITE_FETCHKITE" -T2 "$POP3S" "${user[@]}" none
report plain-on-tls-port eSocketErr "SockRecv: Connection timed out (10060); no greeting from the server: a port that expects TLS from the start (as 465 and 995 do) says nothing to a plain connection"
stayed plain-on-tls-port

echo "PASS: fetchkite over STLS and TLS; every refusal left the message on the server"
