#!/usr/bin/env bash
# The round trip: sendkite sends a directory of messages through Postfix into
# the Maildir that Dovecot serves, fetchkite fetches them back, and every body
# arrives unchanged.
set -euo pipefail

: "${KITE_FETCHKITE:?path of the fetchkite program}"
# shellcheck source=../servers/with-servers.sh
. "${KITE_SERVERS:?path of tests/servers}/with-servers.sh" || {
  echo "SKIPPED: $KITE_SERVERS holds no mail servers to start"
  exit 77
}
source_root=$(cd "$KITE_SERVERS/../.." && pwd)
if [[ -z ${KITE_SENDKITE:-} || ! -x $KITE_SENDKITE || ! -d $source_root/smtp ]]; then
  echo "SKIPPED: sendkite cannot send mail in this build yet (no SMTP client)"
  exit 77
fi

kite_work roundtrip
kite_start_servers "$WORK/state"
bash "$SERVERS" clear "$STATE"

# The outbox: message files with CR LF line ends, the sender header first and
# the recipient header right after it; bodies with dot-led and empty lines
# and raw bytes.
outbox="$WORK/outbox"
mkdir -p "$outbox" "$WORK/in" "$WORK/bodies"
count=3
for i in $(seq 1 "$count"); do
  body="$WORK/bodies/$i"
  {
    printf 'Message %s of the round trip.\n' "$i"
    printf '.\n..\n. leading dot\n\n'
    printf 'Line %s with some text: %s\n' "$i" "$(head -c 60 /dev/zero | tr '\0' 'x')"
    # Raw binary content: 8-bit bytes and a Ctrl-Z inside a line.
    printf 'Raw bytes \x1a\xe4\xff between \x1a text\n'
    printf '\nLast line.\n'
  } >"$body"
  {
    printf 'From: Kite Sender <sender@kite.test>\n'
    printf 'To: %s\n' "$KITE_RCPT"
    printf 'Subject: round trip %s\n' "$i"
    printf '\n'
    cat "$body"
  } | sed 's/$/\r/' >"$outbox/RT$i.MSG"
done

set +e
"$KITE_SENDKITE" -D "$KITE_SMTP_HOST:$KITE_SMTP_PORT" "$outbox" >"$WORK/send.txt" 2>&1
rc=$?
set -e
cat "$WORK/send.txt"
((rc == 0)) || fail "sendkite ended with exit code $rc"
bash "$SERVERS" wait "$STATE" "$count" 60 || fail "the messages did not reach the Maildir"

set +e
"$KITE_FETCHKITE" "$KITE_POP3_HOST:$KITE_POP3_PORT" "$KITE_POP3_USER" "$KITE_POP3_PASS" \
  "$WORK/in" >"$WORK/fetch.txt" 2>&1
rc=$?
set -e
cat "$WORK/fetch.txt"
((rc == 0)) || fail "fetchkite ended with exit code $rc"
[[ $(bash "$SERVERS" count "$STATE") == 0 ]] || fail "messages are left on the server"

# The body of a stored message: everything after its first empty line, with
# LF line ends.
stored_body() {
  sed 's/\r$//' "$1" | sed '1,/^$/d'
}
for f in "$WORK/in"/FKIT*.MSG; do
  stored_body "$f" >"$f.body"
done
[[ $(find "$WORK/in" -name "FKIT*.MSG" | wc -l) == "$count" ]] || fail "not $count stored files"
for i in $(seq 1 "$count"); do
  found=no
  for b in "$WORK/in"/*.body; do
    if cmp -s "$WORK/bodies/$i" "$b"; then
      found=yes
      break
    fi
  done
  [[ $found == yes ]] || fail "the body of message $i did not come back unchanged"
done

echo "1 passed, 0 failed"
