#!/usr/bin/env bash
# fetchkite against a real Dovecot POP3 server on loopback: messages placed in
# the Maildir arrive as FKIT files byte for byte (Dovecot sends CR LF line
# ends, so the files hold CR LF where the Maildir files hold LF) and are gone
# from the server afterwards.
set -euo pipefail

: "${KITE_FETCHKITE:?path of the fetchkite program}"
# shellcheck source=../servers/with-servers.sh
. "${KITE_SERVERS:?path of tests/servers}/with-servers.sh" || {
  echo "SKIPPED: $KITE_SERVERS holds no mail servers to start"
  exit 77
}

kite_work fetchkite-dovecot
kite_start_servers "$WORK/state"
server="$KITE_POP3_HOST:$KITE_POP3_PORT"
bash "$SERVERS" clear "$STATE"

# Messages with the lines that need care: dot-stuffed lines, empty lines,
# 8-bit bytes, a long line.
mkdir -p "$WORK/maildir-files" "$WORK/expected" "$WORK/in"
long=$(head -c 5000 /dev/zero | tr '\0' 'L')
printf 'From: a@kite.test\nTo: kite@kite.test\nSubject: one\n\nfirst body\n' \
  >"$WORK/maildir-files/1"
printf 'From: a@kite.test\nSubject: dots\n\n.\n..\n...\n. x\n.start\n\n\nend\n' \
  >"$WORK/maildir-files/2"
printf 'From: a@kite.test\nSubject: eight bit\n\n\xe4\xf6\xfc \xff\x80\n%s\n' "$long" \
  >"$WORK/maildir-files/3"
for f in "$WORK/maildir-files"/*; do
  bash "$SERVERS" put "$STATE" "$f"
  sed 's/$/\r/' "$f" >"$WORK/expected/$(basename "$f")"
done
[[ $(bash "$SERVERS" count "$STATE") == 3 ]] || fail "the Maildir does not hold the 3 messages"

set +e
"$KITE_FETCHKITE" "$server" "$KITE_POP3_USER" "$KITE_POP3_PASS" "$WORK/in" >"$WORK/out.txt" 2>&1
rc=$?
set -e
cat "$WORK/out.txt"
((rc == 0)) || fail "fetchkite ended with exit code $rc"
grep -qx '> PASS \*\{16\}' "$WORK/out.txt" || fail "the masked PASS line is missing"
grep -qF -- "$KITE_POP3_PASS" "$WORK/out.txt" && fail "the password shows on the console"
grep -qx '100.00%' "$WORK/out.txt" || fail "no progress line 100.00%"

names=$(cd "$WORK/in" && ls)
[[ $names == $'FKIT0000.MSG\nFKIT0001.MSG\nFKIT0002.MSG' ]] || fail "stored files: $names"
# Dovecot may list the messages in another order than they were put: compare
# the sets of contents.
fetched=$(cd "$WORK/in" && sha256sum -- * | cut -d' ' -f1 | sort)
expected=$(cd "$WORK/expected" && sha256sum -- * | cut -d' ' -f1 | sort)
[[ $fetched == "$expected" ]] || fail "the stored files differ from the messages"

[[ $(bash "$SERVERS" count "$STATE") == 0 ]] || fail "messages are left on the server"

# A second run finds nothing and stores nothing.
"$KITE_FETCHKITE" "$server" "$KITE_POP3_USER" "$KITE_POP3_PASS" "$WORK/in" >"$WORK/out2.txt" 2>&1 ||
  fail "the second run failed: $(cat "$WORK/out2.txt")"
[[ $(find "$WORK/in" -name "FKIT*.MSG" | wc -l) == 3 ]] || fail "the second run stored files"

# A wrong password: exit code 1, nothing stored.
bash "$SERVERS" put "$STATE" "$WORK/maildir-files/1"
set +e
"$KITE_FETCHKITE" "$server" "$KITE_POP3_USER" "wrong-$KITE_POP3_PASS" "$WORK/in" >"$WORK/out3.txt" 2>&1
rc=$?
set -e
((rc == 1)) || fail "a refused login ended with exit code $rc"
grep -qx 'not in transaction state' "$WORK/out3.txt" || fail "no report of the refused login"
[[ $(bash "$SERVERS" count "$STATE") == 1 ]] || fail "the message left the server"

# Keep mode (-L): the message stays on the server, a second run stores
# nothing, a new message alone is stored; a run without -L then deletes them
# all without storing any again. Into a folder of its own.
mkdir "$WORK/keep"
keep() {
  "$KITE_FETCHKITE" "$@" "$server" "$KITE_POP3_USER" "$KITE_POP3_PASS" "$WORK/keep" >"$WORK/keep.txt" 2>&1 ||
    fail "a run ${1:-without -L} failed: $(cat "$WORK/keep.txt")"
}
stored() { find "$WORK/keep" -name "FKIT*.MSG" | wc -l; }
keep -L
[[ $(stored) == 1 && $(bash "$SERVERS" count "$STATE") == 1 ]] || fail "-L: not stored once and kept"
grep -q '^> DELE' "$WORK/keep.txt" && fail "-L sent DELE"
keep -L
[[ $(stored) == 1 ]] || fail "-L stored a message again"
grep -qx '1 message was fetched before and stays on the server.' "$WORK/keep.txt" ||
  fail "-L: no line for the message kept"
bash "$SERVERS" put "$STATE" "$WORK/maildir-files/2"
keep -L -P
[[ $(stored) == 2 && $(bash "$SERVERS" count "$STATE") == 2 ]] || fail "-L -P: not only the new one"
keep
[[ $(stored) == 2 && $(bash "$SERVERS" count "$STATE") == 0 ]] || fail "without -L: stored again or kept"
[[ $(grep -c '^This message was stored by an earlier run; it is only deleted now.$' "$WORK/keep.txt") == 2 ]] ||
  fail "without -L: the two kept messages were not only deleted"
[[ $(cd "$WORK/keep" && ls -A | grep -c '^\.') == 0 ]] || fail "the record or the lock stayed"

echo "1 passed, 0 failed"
