#!/usr/bin/env bash
# SCRAM-SHA-256 with a password that holds non-ASCII letters, against the real
# Dovecot (POP3 AUTH) and Postfix (SMTP AUTH through Dovecot's SASL socket):
# the password file writes it decomposed (a letter followed by a combining
# mark), the server stored it composed; SASLprep makes the two one password.
set -euo pipefail
# "Wörter-Päckchen" composed (NFC), as the servers store it.
export KITE_POP3_PASS=$'W\xc3\xb6rter-P\xc3\xa4ckchen'
# shellcheck source=tls-common.sh
. "$(dirname "$0")/tls-common.sh"

DECOMPOSED=$WORK/decomposed
printf '%s\n' $'Wo\xcc\x88rter-Pa\xcc\x88ckchen' >"$DECOMPOSED"
chmod 600 "$DECOMPOSED"
cmp -s "$DECOMPOSED" "$PASSWORD_FILE" && fail "the two forms of the password are the same bytes"

printf '%s\r\n' "From: <ann@kite.test>" "To: <$KITE_RCPT>" "Subject: scram" "" "unicode" \
    >"$WORK/m1"
bash "$SERVERS" put "$STATE" "$WORK/m1" >/dev/null
mkdir "$WORK/in" "$WORK/outbox" "$WORK/sent"

for file in "$PASSWORD_FILE" "$DECOMPOSED"; do
    name=fetch-$(basename "$file")
    run "$name" 0 "$KITE_FETCHKITE" -Stls "-C$CA" -ASCRAM-SHA-256 "-K$file" \
        "localhost:$KITE_POP3S_PORT" kite - in
    has "$name" -x "> AUTH SCRAM-SHA-256"
    has "$name" -x "< +OK Logged in."
done
[ "$(find "$WORK/in" -name 'FKIT*.MSG' | wc -l)" -eq 1 ] || fail "the message was not fetched"

for file in "$PASSWORD_FILE" "$DECOMPOSED"; do
    name=send-$(basename "$file")
    printf '%s\r\n' "From: <ann@kite.test>" "To: <$KITE_RCPT>" "Subject: $name" "" "unicode" \
        >"$WORK/outbox/$name.MSG"
    run "$name" 0 "$KITE_SENDKITE" -Sstarttls "-C$CA" -Ukite "-K$file" -ASCRAM-SHA-256 \
        "localhost:$KITE_SUBMISSION_PORT" outbox sent
    has "$name" "> AUTH SCRAM-SHA-256 "
    has "$name" -x "File copied."
done
bash "$SERVERS" wait "$STATE" 2 30 || fail "the sent messages did not arrive"
echo "1 passed, 0 failed"
