#!/usr/bin/env bash
# sendkite against a real Postfix with TLS and AUTH (through Dovecot's SASL
# socket), with a test CA made by openssl: STARTTLS + AUTH PLAIN on the
# submission port, TLS from the start + AUTH LOGIN, SCRAM-SHA-256 with a pinned
# fingerprint, IPv6 on [::1]; and the failures that must send nothing: a wrong
# CA, a wrong host name, a wrong pin, a server without STARTTLS, a wrong
# password, and TLS modes that do not match the port.
set -euo pipefail
# shellcheck source=tls-common.sh
. "$(dirname "$0")/tls-common.sh"

SUB=localhost:$KITE_SUBMISSION_PORT
SMTPS=localhost:$KITE_SMTPS_PORT
mkdir "$WORK/outbox" "$WORK/sent"
n=0
# message: a new file in the outbox.
message() {
    n=$((n + 1))
    printf '%s\r\n' "From: <ann@kite.test>" "To: <$KITE_RCPT>" "Subject: tls $n" "" \
        "message $n" >"$WORK/outbox/M$n.MSG"
}
delivered=0
# sent NAME: the run NAME moved its file and the server delivered it.
sent() {
    has "$1" -x "File copied."
    [ -z "$(ls -A "$WORK/outbox")" ] || fail "$1: the outbox still holds $(ls "$WORK/outbox")"
    delivered=$((delivered + 1))
    bash "$SERVERS" wait "$STATE" "$delivered" 30 || fail "$1: not delivered"
}
# kept NAME: the run NAME sent nothing: the file stays, no message arrives.
kept() {
    [ -n "$(ls -A "$WORK/outbox")" ] || fail "$1: the file left the outbox"
    lacks "$1" "MAIL FROM"
    [ "$(bash "$SERVERS" count "$STATE")" -eq "$delivered" ] || fail "$1: a message arrived"
}
auth=(-Ukite "-K$PASSWORD_FILE")

message
run starttls-plain 0 "$KITE_SENDKITE" -Sstarttls "-C$CA" "${auth[@]}" -APLAIN -Wwire.log \
    "$SUB" outbox sent
has starttls-plain -x "> STARTTLS"
has starttls-plain "TLS: TLSv1."
has starttls-plain -x "> AUTH PLAIN ****************"
has starttls-plain -x "< 235 2.7.0 Authentication successful"
sent starttls-plain
# The write log holds the dialogue in clear, the credentials masked.
secret=$(printf '\0kite\0%s' "$KITE_POP3_PASS" | base64)
grep -qxF $'AUTH PLAIN ****************\r' "$WORK/wire.log" || fail "no masked AUTH in the log"
! grep -qF -e "$secret" -e "$KITE_POP3_PASS" "$WORK/wire.log" "$WORK/starttls-plain.out" ||
    fail "the password shows in the log or on the console"
grep -qxF $'MAIL FROM:<ann@kite.test>\r' "$WORK/wire.log" || fail "the log lacks the dialogue"

message
run tls-login 0 "$KITE_SENDKITE" -Stls "-C$CA" "${auth[@]}" -ALOGIN "$SMTPS" outbox sent
has tls-login -x "> AUTH LOGIN"
has tls-login -x "> ****************"
sent tls-login

message
run scram-pinned 0 "$KITE_SENDKITE" -Sstarttls "-C$CA" "-F$PIN" "${auth[@]}" "$SUB" outbox sent
has scram-pinned "verified, fingerprint as pinned"
has scram-pinned "> AUTH SCRAM-SHA-256 "
sent scram-pinned

if [ "$KITE_IPV6" = yes ]; then
    message
    run ipv6 0 "$KITE_SENDKITE" -Sstarttls "-C$CA" "${auth[@]}" "[::1]:$KITE_SUBMISSION_PORT" \
        outbox sent
    has ipv6 "certificate of [::1] verified"
    sent ipv6
else
    echo "NOTE: no IPv6 on this machine; the [::1] case is left out"
fi

# Everything below fails before any message is sent.
message
run wrong-ca 1 "$KITE_SENDKITE" -Sstarttls "-C$OTHER_CA" "${auth[@]}" "$SUB" outbox sent
report wrong-ca eTls \
    "certificate of localhost not accepted: unknown issuer (unable to get local issuer certificate)"
lacks wrong-ca "AUTH"
kept wrong-ca

run wrong-host 1 "$KITE_SENDKITE" -Stls "-C$CA" "${auth[@]}" "127.0.0.1:$KITE_SMTPS_PORT" \
    outbox sent
report wrong-host eTls \
    "certificate of 127.0.0.1 not accepted: host name mismatch (IP address mismatch)"
kept wrong-host

run wrong-pin 1 "$KITE_SENDKITE" -Sstarttls "-C$CA" "-F$WRONG_PIN" "${auth[@]}" "$SUB" outbox sent
report wrong-pin eTls "certificate of localhost not accepted: it does not match the pinned fingerprint (its SHA-256 fingerprint is $PIN)"
kept wrong-pin

run no-starttls 1 "$KITE_SENDKITE" -Sstarttls "-C$CA" "${auth[@]}" -Wplain.log \
    "localhost:$KITE_SMTP_PORT" outbox sent
report no-starttls eTls "the server does not offer STARTTLS; nothing else was sent"
! grep -q AUTH "$WORK/plain.log" || fail "no-starttls: AUTH was sent"
kept no-starttls

run wrong-password 1 "$KITE_SENDKITE" -Sstarttls "-C$CA" -Ukite "-K$WRONG_PASSWORD_FILE" "$SUB" \
    outbox sent
has wrong-password -x "an exception eSmtp has occured. Message:"
has wrong-password "5.7.8 Error: authentication failed"
kept wrong-password

run tls-on-plain-port 1 "$KITE_SENDKITE" -Stls "-C$CA" "${auth[@]}" "$SUB" outbox sent
report tls-on-plain-port eTls "no TLS from localhost: it answered in plain text (\"220 smtp.kite.test ESMTP kite test server\"); this port is for plain connections (with STARTTLS or STLS), not for TLS from the start"
kept tls-on-plain-port

run plain-on-tls-port 1 "$KITE_SENDKITE" -T2 -D "$SMTPS" outbox
report plain-on-tls-port eSocketErr "SockRecv: Connection timed out (10060); no greeting from the server: a port that expects TLS from the start (as 465 and 995 do) says nothing to a plain connection"
kept plain-on-tls-port

echo "PASS: sendkite over STARTTLS and TLS with AUTH; every refusal sent nothing"
