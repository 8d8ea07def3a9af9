#!/usr/bin/env bash
# A round trip on this machine: builds the programs, starts a private Postfix
# and Dovecot on loopback, sends a small outbox with sendkite and fetches the
# messages back with fetchkite. Run as root from anywhere; leaves everything in
# build/demo and stops the servers at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target sendkite fetchkite

demo=$top/build/demo
rm -rf "$demo"
mkdir -p "$demo/outbox" "$demo/sent" "$demo/inbox" "$demo/servers"
chmod 755 "$top" "$top/build" "$demo" "$demo/servers"
# shellcheck source=../tests/servers/with-servers.sh
. tests/servers/with-servers.sh
kite_start_servers "$demo/servers"

for n in 1 2 3; do
  printf '%s\r\n' \
    "From: Demo Sender <demo@example.org>" \
    "To: <$KITE_RCPT>" \
    "Subject: Demo message $n" \
    "" \
    "Hello from sendkite, message $n." \
    ".a line that starts with a dot" \
    "Bye." >"$demo/outbox/DEMO$n.MSG"
done

echo "=== sendkite $KITE_SMTP_HOST:$KITE_SMTP_PORT outbox sent"
build/release/sendkite/sendkite "$KITE_SMTP_HOST:$KITE_SMTP_PORT" "$demo/outbox" "$demo/sent"
bash "$SERVERS" wait "$STATE" 3 30 >/dev/null

echo "=== fetchkite $KITE_POP3_HOST:$KITE_POP3_PORT $KITE_POP3_USER ... inbox"
build/release/fetchkite/fetchkite "$KITE_POP3_HOST:$KITE_POP3_PORT" "$KITE_POP3_USER" \
  "$KITE_POP3_PASS" "$demo/inbox"

echo
echo "=== Sent files, moved out of the outbox: $demo/sent"
ls -l "$demo/sent"
echo "=== Fetched messages: $demo/inbox"
ls -l "$demo/inbox"
echo "=== $demo/inbox/FKIT0000.MSG"
tr -d '\r' <"$demo/inbox/FKIT0000.MSG"
