#!/usr/bin/env bash
# The round trip: sendkite sends a directory of messages through Postfix into
# the Maildir that Dovecot serves, fetchkite fetches them back, and every body
# arrives unchanged.
set -euo pipefail

: "${KITE_FETCHKITE:?path of the fetchkite program}"
: "${KITE_SERVERS:?path of tests/servers}"
servers="$KITE_SERVERS/mailservers.sh"
if [[ ! -f $servers ]]; then
  echo "SKIPPED: $servers is not there, so no mail servers can be started"
  exit 77
fi
source_root=$(cd "$KITE_SERVERS/../.." && pwd)
if [[ -z ${KITE_SENDKITE:-} || ! -x $KITE_SENDKITE || ! -d $source_root/smtp ]]; then
  echo "SKIPPED: sendkite cannot send mail in this build yet (no SMTP client)"
  exit 77
fi

work=$(mktemp -d)
# The servers' own users (the mail processes do not run as root) must reach the state.
chmod 755 "$work"
state="$work/state"
mkdir -p "$state"
cleanup() {
  bash "$servers" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  exit 1
}

bash "$servers" start "$state"
# shellcheck disable=SC1091
source "$state/servers.env"
bash "$servers" clear "$state"

# The outbox: message files with CR LF line ends, the sender header first and
# the recipient header right after it; bodies with dot-led and empty lines
# and raw bytes.
outbox="$work/outbox"
mkdir -p "$outbox" "$work/in" "$work/bodies"
count=3
for i in $(seq 1 "$count"); do
  body="$work/bodies/$i"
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
"$KITE_SENDKITE" -D "$KITE_SMTP_HOST:$KITE_SMTP_PORT" "$outbox" >"$work/send.txt" 2>&1
rc=$?
set -e
cat "$work/send.txt"
((rc == 0)) || fail "sendkite ended with exit code $rc"
bash "$servers" wait "$state" "$count" 60 || fail "the messages did not reach the Maildir"

set +e
"$KITE_FETCHKITE" "$KITE_POP3_HOST:$KITE_POP3_PORT" "$KITE_POP3_USER" "$KITE_POP3_PASS" \
  "$work/in" >"$work/fetch.txt" 2>&1
rc=$?
set -e
cat "$work/fetch.txt"
((rc == 0)) || fail "fetchkite ended with exit code $rc"
[[ $(bash "$servers" count "$state") == 0 ]] || fail "messages are left on the server"

# The body of a stored message: everything after its first empty line, with
# LF line ends.
stored_body() {
  sed 's/\r$//' "$1" | sed '1,/^$/d'
}
for f in "$work/in"/FKIT*.MSG; do
  stored_body "$f" >"$f.body"
done
[[ $(find "$work/in" -name "FKIT*.MSG" | wc -l) == "$count" ]] || fail "not $count stored files"
for i in $(seq 1 "$count"); do
  found=no
  for b in "$work/in"/*.body; do
    if cmp -s "$work/bodies/$i" "$b"; then
      found=yes
      break
    fi
  done
  [[ $found == yes ]] || fail "the body of message $i did not come back unchanged"
done

echo "1 passed, 0 failed"
