#!/usr/bin/env bash
# fetchkite -M into a Maildir, and back: messages on the test Dovecot are
# fetched into a new Maildir (its files hold the messages with LF line ends,
# under Maildir names, nothing left in tmp/), then Dovecot serves that very
# Maildir as a second user, and plain fetchkite fetches it again into FKIT
# files, which hold the messages first put on the server byte for byte (with
# CR LF). Dovecot takes the sizes in the names (S=, W=) without reading the
# files: its STAT gives the same total for both mailboxes.
set -euo pipefail

: "${KITE_FETCHKITE:?path of the fetchkite program}"
# shellcheck source=../servers/with-servers.sh
. "${KITE_SERVERS:?path of tests/servers}/with-servers.sh" || {
  echo "SKIPPED: $KITE_SERVERS holds no mail servers to start"
  exit 77
}

kite_work fetchkite-maildir
kite_start_servers "$WORK/state"
server="$KITE_POP3_HOST:$KITE_POP3_PORT"
bash "$SERVERS" clear "$STATE"
# A second POP3 user, kite2, whose mail is the Maildir that fetchkite makes.
# (Added before the first login: Dovecot may not see a change to its
# password file within the second it read it.)
maildir=$WORK/kite2/Maildir
passwd=$STATE/dovecot/passwd
kite2=$(sed -n "1s/^$KITE_POP3_USER:/kite2:/p" "$passwd")
printf '%s userdb_mail=maildir:%s\n' "$kite2" "$maildir" >>"$passwd"

# Messages with the lines that need care: dot-stuffed lines, empty lines,
# 8-bit bytes, a lone CR inside a line, a long line, an empty body.
mkdir -p "$WORK/put" "$WORK/expected" "$WORK/back" "$WORK/kite2"
long=$(head -c 5000 /dev/zero | tr '\0' 'L')
printf 'From: a@kite.test\nTo: kite@kite.test\nSubject: one\n\nfirst body\n' >"$WORK/put/1"
printf 'From: a@kite.test\nSubject: dots\n\n.\n..\n...\n. x\n.start\n\n\nend\n' >"$WORK/put/2"
printf 'From: a@kite.test\nSubject: eight bit\n\n\xe4\xf6\xfc \xff\x80 a\rb\n%s\n' "$long" \
  >"$WORK/put/3"
printf 'From: a@kite.test\nSubject: no body\n\n' >"$WORK/put/4"
for f in "$WORK/put"/*; do
  bash "$SERVERS" put "$STATE" "$f" >/dev/null
  sed 's/$/\r/' "$f" >"$WORK/expected/$(basename "$f")"
done

# The sorted SHA-256 sums of the files in a folder.
sums() { (cd "$1" && find . -maxdepth 1 -type f -exec sha256sum {} + | cut -d' ' -f1 | sort); }
# The STAT reply a run printed.
stat_reply() { grep -m1 '^< +OK [0-9]* [0-9]*$' "$1"; }

# Into a Maildir that does not exist yet (its parent does), named as <destdir>.
set +e
"$KITE_FETCHKITE" -P -M "$server" "$KITE_POP3_USER" "$KITE_POP3_PASS" "$maildir" \
  >"$WORK/out1.txt" 2>&1
rc=$?
set -e
cat "$WORK/out1.txt"
((rc == 0)) || fail "fetchkite -M ended with exit code $rc"
grep -qx '100.00%' "$WORK/out1.txt" || fail "no progress line 100.00%"
[[ $(bash "$SERVERS" count "$STATE") == 0 ]] || fail "messages are left on the server"

for part in cur new tmp; do
  [[ -d $maildir/$part ]] || fail "the Maildir has no $part/"
  [[ $(stat -c %a "$maildir/$part") == 700 ]] || fail "$part/ is not mode 700"
done
[[ -z $(ls -A "$maildir/tmp") ]] || fail "tmp/ is not empty: $(ls -A "$maildir/tmp")"
[[ -z $(ls -A "$maildir/cur") ]] || fail "cur/ is not empty"
[[ $(find "$maildir/new" -type f | wc -l) == 4 ]] || fail "new/ holds: $(ls "$maildir/new")"
name_re='^[0-9]+\.M[0-9]+P[0-9]+R[0-9a-f]{16}\.[^/:,]+,S=[0-9]+,W=[0-9]+$'
for f in "$maildir/new"/*; do
  name=$(basename "$f")
  [[ $name =~ $name_re ]] || fail "not a Maildir name: $name"
  [[ $name == *",S=$(stat -c %s "$f"),"* ]] || fail "S= is not the size of $name"
  [[ $(stat -c %a "$f") == 600 ]] || fail "$name is not mode 600"
done
# The files hold the messages as put, with LF line ends.
[[ $(sums "$maildir/new") == "$(sums "$WORK/put")" ]] || fail "the Maildir files differ from the messages"

# Dovecot serves the Maildir to a second user (its mail processes run as the
# mail user, who must own it).
chown -R "${KITE_MAIL_USER:-kitemail}:" "$WORK/kite2"
set +e
"$KITE_FETCHKITE" "$server" kite2 "$KITE_POP3_PASS" "$WORK/back" >"$WORK/out2.txt" 2>&1
rc=$?
set -e
cat "$WORK/out2.txt"
((rc == 0)) || fail "fetching the Maildir back ended with exit code $rc"
[[ $(find "$WORK/back" -type f | wc -l) == 4 ]] || fail "fetched back: $(ls "$WORK/back")"
[[ $(sums "$WORK/back") == "$(sums "$WORK/expected")" ]] ||
  fail "the messages fetched back differ from those put on the server"
[[ $(stat_reply "$WORK/out2.txt") == "$(stat_reply "$WORK/out1.txt")" ]] ||
  fail "STAT differs: $(stat_reply "$WORK/out1.txt") first, $(stat_reply "$WORK/out2.txt") back"
[[ $(find "$maildir/new" "$maildir/cur" -type f | wc -l) == 0 ]] ||
  fail "the served Maildir kept messages"
! grep -E ': (Error|Warning|Panic|Fatal):' "$KITE_POP3_LOG" || fail "Dovecot complained"

echo "1 passed, 0 failed"
