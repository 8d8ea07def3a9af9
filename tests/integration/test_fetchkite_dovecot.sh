#!/usr/bin/env bash
# fetchkite against a real Dovecot POP3 server on loopback: messages placed in
# the Maildir arrive as FKIT files byte for byte (Dovecot sends CR LF line
# ends, so the files hold CR LF where the Maildir files hold LF) and are gone
# from the server afterwards.
set -euo pipefail

: "${KITE_FETCHKITE:?path of the fetchkite program}"
: "${KITE_SERVERS:?path of tests/servers}"
servers="$KITE_SERVERS/mailservers.sh"
if [[ ! -f $servers ]]; then
  echo "SKIPPED: $servers is not there, so no mail servers can be started"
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
server="$KITE_POP3_HOST:$KITE_POP3_PORT"
bash "$servers" clear "$state"

# Messages with the lines that need care: dot-stuffed lines, empty lines,
# 8-bit bytes, a long line.
mkdir -p "$work/maildir-files" "$work/expected" "$work/in"
long=$(head -c 5000 /dev/zero | tr '\0' 'L')
printf 'From: a@kite.test\nTo: kite@kite.test\nSubject: one\n\nfirst body\n' \
  >"$work/maildir-files/1"
printf 'From: a@kite.test\nSubject: dots\n\n.\n..\n...\n. x\n.start\n\n\nend\n' \
  >"$work/maildir-files/2"
printf 'From: a@kite.test\nSubject: eight bit\n\n\xe4\xf6\xfc \xff\x80\n%s\n' "$long" \
  >"$work/maildir-files/3"
for f in "$work/maildir-files"/*; do
  bash "$servers" put "$state" "$f"
  sed 's/$/\r/' "$f" >"$work/expected/$(basename "$f")"
done
[[ $(bash "$servers" count "$state") == 3 ]] || fail "the Maildir does not hold the 3 messages"

set +e
"$KITE_FETCHKITE" "$server" "$KITE_POP3_USER" "$KITE_POP3_PASS" "$work/in" >"$work/out.txt" 2>&1
rc=$?
set -e
cat "$work/out.txt"
((rc == 0)) || fail "fetchkite ended with exit code $rc"
grep -qx '> PASS \*\{16\}' "$work/out.txt" || fail "the masked PASS line is missing"
grep -qF -- "$KITE_POP3_PASS" "$work/out.txt" && fail "the password shows on the console"
grep -qx '100.00%' "$work/out.txt" || fail "no progress line 100.00%"

names=$(cd "$work/in" && ls)
[[ $names == $'FKIT0000.MSG\nFKIT0001.MSG\nFKIT0002.MSG' ]] || fail "stored files: $names"
# Dovecot may list the messages in another order than they were put: compare
# the sets of contents.
fetched=$(cd "$work/in" && sha256sum -- * | cut -d' ' -f1 | sort)
expected=$(cd "$work/expected" && sha256sum -- * | cut -d' ' -f1 | sort)
[[ $fetched == "$expected" ]] || fail "the stored files differ from the messages"

[[ $(bash "$servers" count "$state") == 0 ]] || fail "messages are left on the server"

# A second run finds nothing and stores nothing.
"$KITE_FETCHKITE" "$server" "$KITE_POP3_USER" "$KITE_POP3_PASS" "$work/in" >"$work/out2.txt" 2>&1 ||
  fail "the second run failed: $(cat "$work/out2.txt")"
[[ $(find "$work/in" -name "FKIT*.MSG" | wc -l) == 3 ]] || fail "the second run stored files"

# A wrong password: exit code 1, nothing stored.
bash "$servers" put "$state" "$work/maildir-files/1"
set +e
"$KITE_FETCHKITE" "$server" "$KITE_POP3_USER" "wrong-$KITE_POP3_PASS" "$work/in" >"$work/out3.txt" 2>&1
rc=$?
set -e
((rc == 1)) || fail "a refused login ended with exit code $rc"
grep -qx 'not in transaction state' "$work/out3.txt" || fail "no report of the refused login"
[[ $(bash "$servers" count "$state") == 1 ]] || fail "the message left the server"

echo "1 passed, 0 failed"
