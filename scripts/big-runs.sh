#!/usr/bin/env bash
# Big and many, against the local Postfix and Dovecot (tests/servers):
#  1. one sendkite run of MESSAGES messages: every one delivered once, every
#     file moved to the sent folder unchanged;
#  2. one fetchkite run of the same messages from the Maildir: every one
#     stored once, byte for byte, none left on the server;
#  3. a message of MEGABYTES MB sent and fetched back whole, with the peak
#     memory of both programs (GNU time) next to that of a 1 MB message: it
#     must not grow with the message (the line loops stream);
#  4. a message whose body is one line of 20 MiB fetched whole, byte for
#     byte, with fetchkite's peak memory next to that of the 1 MB message: a
#     line of message text has no limit and is never held whole.
# Times and peak memory are printed as figures; only loss, damage and memory
# that grows with the message fail the run.
#
#   scripts/big-runs.sh [MESSAGES [MEGABYTES]]     default 10000 and 100
#
# Needs root (for the mail servers) and the release build (build/release).
# KITE_SMTP_PORT / KITE_POP3_PORT choose the servers' ports.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=../tests/servers/with-servers.sh
. tests/servers/with-servers.sh

count=${1:-10000}
megabytes=${2:-100}
sendkite=$PWD/build/release/sendkite/sendkite
fetchkite=$PWD/build/release/fetchkite/fetchkite
# Memory the big message may take beyond the small one (KiB).
slack_kib=16384

[[ -x $sendkite && -x $fetchkite ]] || fail "build the release preset first"

kite_work big
kite_start_servers "$WORK/state"
smtp=$KITE_SMTP_HOST:$KITE_SMTP_PORT
pop3=$KITE_POP3_HOST:$KITE_POP3_PORT

# Hashes of the files named on standard input, sorted; with crlf, of each
# file with its LF line ends as CR LF.
hashes() {
  python3 -c '
import hashlib, sys
crlf = sys.argv[1] == "crlf"
out = []
for name in sys.stdin.read().split("\n"):
    if not name:
        continue
    data = open(name, "rb").read()
    if crlf:
        data = data.replace(b"\n", b"\r\n")
    out.append(hashlib.sha256(data).hexdigest())
print("\n".join(sorted(out)))
' "$1"
}
maildir_files() { find "$KITE_MAILDIR/new" "$KITE_MAILDIR/cur" -type f; }

# ---- 1. many messages out ----
mkdir "$WORK/outbox" "$WORK/sent"
for ((i = 1; i <= count; i++)); do
  printf 'From: <ann@kite.test>\r\nTo: <%s>\r\nMessage-ID: <big%d@kite.test>\r\nSubject: %d of %d\r\n\r\nmessage %d\r\n.\r\nend\r\n' \
    "$KITE_RCPT" "$i" "$i" "$count" "$i" >"$WORK/outbox/m$i.MSG"
done
(cd "$WORK/outbox" && find . -type f -print0 | xargs -0 sha256sum | sort -k2) >"$WORK/outbox.sums"
begin=$(now_ms)
"$sendkite" "$smtp" "$WORK/outbox" "$WORK/sent" >"$WORK/send.txt" 2>&1 ||
  fail "sendkite: $(grep -v '^[<>]' "$WORK/send.txt" | tail -n 5)"
took=$(($(now_ms) - begin))
[[ -z $(ls -A "$WORK/outbox") ]] || fail "sendkite left files in the outbox"
(cd "$WORK/sent" && find . -type f -print0 | xargs -0 sha256sum | sort -k2) >"$WORK/sent.sums"
cmp -s "$WORK/outbox.sums" "$WORK/sent.sums" || fail "the sent folder is not the outbox"
bash "$SERVERS" wait "$STATE" "$count" 900 >/dev/null || fail "Postfix did not deliver all $count"
sleep 2
maildir_files | xargs grep -h -o '^Message-ID: <big[0-9]*@kite.test>' | sort | uniq -c >"$WORK/ids"
[[ $(wc -l <"$WORK/ids") == "$count" ]] || fail "$(wc -l <"$WORK/ids") of $count messages arrived"
[[ -z $(awk '$1 != 1' "$WORK/ids") ]] || fail "messages arrived more than once"
echo "sendkite: $count messages in one run in $took ms, each delivered once, none lost"

# ---- 2. many messages in ----
maildir_files | hashes crlf >"$WORK/expected.sums"
mkdir "$WORK/in"
begin=$(now_ms)
"$fetchkite" "$pop3" "$KITE_POP3_USER" "$KITE_POP3_PASS" "$WORK/in" >"$WORK/fetch.txt" 2>&1 ||
  fail "fetchkite: $(tail -n 5 "$WORK/fetch.txt")"
took=$(($(now_ms) - begin))
[[ $(bash "$SERVERS" count "$STATE") == 0 ]] || fail "fetchkite left messages on the server"
stored=$(find "$WORK/in" -type f | wc -l)
((stored == count)) || fail "fetchkite stored $stored files for $count messages"
find "$WORK/in" -type f | hashes plain >"$WORK/stored.sums"
cmp -s "$WORK/expected.sums" "$WORK/stored.sums" || fail "the stored files are not the messages"
echo "fetchkite: $count messages in one run in $took ms, each stored once byte for byte, none lost"
rm -rf "$WORK/outbox" "$WORK/sent" "$WORK/in"

# ---- 3. one big message both ways ----
# Prints "<peak KiB> <ms>" of a command run under GNU time; a failure ends
# the script.
measure() {
  local begin rc
  begin=$(now_ms)
  set +e
  /usr/bin/time -v -o "$WORK/time.txt" "$@" >"$WORK/run.txt" 2>&1
  rc=$?
  set -e
  ((rc == 0)) || fail "$1 failed: $(grep -v '^[<>]' "$WORK/run.txt" | tail -n 5)"
  echo "$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt") $(($(now_ms) - begin))"
}
round_trip() {
  local mb=$1 dir=$WORK/rt$1
  mkdir -p "$dir/outbox" "$dir/sent" "$dir/in"
  {
    # With its own From, Date and Message-ID Postfix adds nothing inside it.
    printf 'From: <ann@kite.test>\r\nTo: <%s>\r\nFrom: <ann@kite.test>\r\n' "$KITE_RCPT"
    printf 'Date: Sat, 12 Dec 2026 10:00:00 +0000\r\nMessage-ID: <big%d@kite.test>\r\n' "$mb"
    printf 'Subject: %d MB\r\n\r\n' "$mb"
    {
      head -c $((mb * 1024 * 1024)) /dev/zero | tr '\0' 'b' | fold -w 998
      printf '\n.\nend\n'
    } | sed 's/$/\r/'
  } >"$dir/outbox/big.MSG"
  local size send fetch
  size=$(stat -c %s "$dir/outbox/big.MSG")
  bash "$SERVERS" clear "$STATE"
  send=$(measure "$sendkite" "$smtp" "$dir/outbox" "$dir/sent") || exit 1
  bash "$SERVERS" wait "$STATE" 1 600 >/dev/null || fail "the $mb MB message did not arrive"
  fetch=$(measure "$fetchkite" "$pop3" "$KITE_POP3_USER" "$KITE_POP3_PASS" "$dir/in") || exit 1
  # What arrives is the file without its sender header, below Postfix's trace.
  local got=$dir/in/FKIT0000.MSG want=$dir/want
  tail -n +2 "$dir/sent/big.MSG" >"$want"
  [[ -f $got ]] || fail "the $mb MB message was not stored"
  cmp -s <(tail -c "$(stat -c %s "$want")" "$got") "$want" || fail "the $mb MB message came back changed"
  echo "$mb MB message ($size bytes): sendkite peak ${send% *} KiB in ${send#* } ms," \
    "fetchkite peak ${fetch% *} KiB in ${fetch#* } ms, came back whole"
  peak_send=${send% *}
  peak_fetch=${fetch% *}
  rm -rf "$dir"
}
round_trip 1
small_send=$peak_send
small_fetch=$peak_fetch
round_trip "$megabytes"
big_send=$peak_send
big_fetch=$peak_fetch
((big_send - small_send < slack_kib)) ||
  fail "sendkite takes $((big_send - small_send)) KiB more for $megabytes MB than for 1 MB"
((big_fetch - small_fetch < slack_kib)) ||
  fail "fetchkite takes $((big_fetch - small_fetch)) KiB more for $megabytes MB than for 1 MB"
echo "peak memory does not grow with the message: sendkite $small_send -> $big_send KiB," \
  "fetchkite $small_fetch -> $big_fetch KiB (1 MB -> $megabytes MB)"

# ---- 4. one line of 20 MiB in ----
# Put straight into the Maildir: Postfix would refuse a message that size.
line_dir=$WORK/line
mkdir -p "$line_dir/in"
{
  printf 'From: <ann@kite.test>\r\nTo: <%s>\r\nMessage-ID: <line@kite.test>\r\n' "$KITE_RCPT"
  printf 'Subject: one line of 20 MiB\r\n\r\n'
  head -c $((20 * 1024 * 1024)) /dev/zero | tr '\0' 'l'
  printf '\r\n'
} >"$line_dir/line.eml"
bash "$SERVERS" clear "$STATE"
bash "$SERVERS" put "$STATE" "$line_dir/line.eml" >/dev/null
line=$(measure "$fetchkite" "$pop3" "$KITE_POP3_USER" "$KITE_POP3_PASS" "$line_dir/in") || exit 1
[[ $(bash "$SERVERS" count "$STATE") == 0 ]] || fail "fetchkite left the 20 MiB line on the server"
cmp -s "$line_dir/in/FKIT0000.MSG" "$line_dir/line.eml" || fail "the 20 MiB line came back changed"
line_fetch=${line% *}
((line_fetch - small_fetch < slack_kib)) ||
  fail "fetchkite takes $((line_fetch - small_fetch)) KiB more for a 20 MiB line than for 1 MB"
echo "a 20 MiB line: fetchkite peak $line_fetch KiB in ${line#* } ms (1 MB message:" \
  "$small_fetch KiB), stored whole"
rm -rf "$line_dir"
echo "PASS: big runs"
