#!/usr/bin/env bash
# -P over TLS: sendkite pipelines through STARTTLS and AUTH on the submission
# port, fetchkite pipelines over implicit TLS; every message arrives, once.
set -euo pipefail
. "$(dirname "$0")/tls-common.sh"

mkdir "$WORK/outbox" "$WORK/sent" "$WORK/in"
for n in 1 2 3 4; do
    printf '%s\r\n' "From: <ann@kite.test>" "To: <$KITE_RCPT>" "Subject: pipelined $n" "" \
        ".dot line $n" "message $n" >"$WORK/outbox/M$n.MSG"
done

run send 0 "$KITE_SENDKITE" -P -Sstarttls "-C$CA" -Ukite "-K$PASSWORD_FILE" \
    "localhost:$KITE_SUBMISSION_PORT" outbox sent
has send -x "> STARTTLS"
has send -x "< 250-PIPELINING"
[ "$(grep -cx "File copied." "$WORK/send.out")" -eq 4 ] || fail "send: not every file was moved"
[ -z "$(ls -A "$WORK/outbox")" ] || fail "send: the outbox still holds $(ls "$WORK/outbox")"
bash "$SERVERS" wait "$STATE" 4 30 || fail "send: not every message was delivered"

run fetch 0 "$KITE_FETCHKITE" -P -Stls "-C$CA" "localhost:$KITE_POP3S_PORT" kite \
    "$KITE_POP3_PASS" in
has fetch -x "> CAPA"
has fetch -x "< PIPELINING"
[ "$(find "$WORK/in" -name 'FKIT*.MSG' | wc -l)" -eq 4 ] || fail "fetch: not 4 files"
[ "$(bash "$SERVERS" count "$STATE")" -eq 0 ] || fail "fetch: messages left on the server"
for n in 1 2 3 4; do
    grep -qx $'.dot line '"$n"$'\r' "$WORK/in"/FKIT*.MSG || fail "fetch: message $n is not whole"
done
echo "pipelining over TLS passed"
