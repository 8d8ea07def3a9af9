#!/usr/bin/env bash
# A destination that fills up: fetchkite's folder and sendkite's sent folder
# are small file systems (a tmpfs of 1 MiB where mounting is allowed; else each
# file is limited to 300 KiB with RLIMIT_FSIZE, SIGXFSZ ignored). Every message
# that does not fit is reported on its own; it stays on the server (fetchkite)
# or in the outbox (sendkite); every file in the destination is complete and
# no partial or temporary file is left. With room again, a second run moves
# the rest, and nothing is lost. fetchkite does the same into a Maildir (-M)
# on such a file system.
#
# Environment: KITE_SENDKITE, KITE_FETCHKITE, KITE_SERVERS;
# KITE_DISK_FULL_MODE=rlimit uses the file size limit even where mounting works.
set -euo pipefail

: "${KITE_SENDKITE:?path of the sendkite program}"
: "${KITE_FETCHKITE:?path of the fetchkite program}"
# shellcheck source=../servers/with-servers.sh
. "${KITE_SERVERS:?path of tests/servers}/with-servers.sh"
count=20

kite_work disk-full
mounts=()
kite_at_exit 'for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || true; done'

mode=${KITE_DISK_FULL_MODE:-tmpfs}
mkdir "$WORK/probe"
if [[ $mode == tmpfs ]] && ! mount -t tmpfs -o size=64k tmpfs "$WORK/probe" 2>/dev/null; then
  mode=rlimit
fi
[[ $mode == tmpfs ]] && umount "$WORK/probe"

# A small destination: a 1 MiB tmpfs, or a folder in which the programs may
# not write files over 300 KiB.
small_dir() {
  mkdir -p "$1"
  if [[ $mode == tmpfs ]]; then
    mount -t tmpfs -o size=1m,mode=755 tmpfs "$1"
    mounts+=("$1")
  fi
}
# Gives the destination room again.
grow_dir() {
  if [[ $mode == tmpfs ]]; then mount -o remount,size=64m "$1"; fi
}
# Runs a program with the file size limit of the rlimit mode.
limited() {
  if [[ $mode == rlimit ]]; then
    (
      trap '' XFSZ
      ulimit -f 300
      exec "$@"
    )
  else
    "$@"
  fi
}

kite_start_servers "$WORK/state"

# Messages of 40 KiB and of 320 KiB to 360 KiB, in turn, each unique.
mkdir -p "$WORK/messages"
for ((i = 1; i <= count; i++)); do
  kib=$((i % 2 ? 40 : 320 + i * 2))
  {
    printf 'From: <ann@kite.test>\r\nTo: <%s>\r\nMessage-ID: <full%d@kite.test>\r\n' "$KITE_RCPT" "$i"
    printf 'Subject: message %d\r\n\r\n' "$i"
    head -c $((kib * 1024)) /dev/zero | tr '\0' 'f' | fold -w 1000 | sed 's/$/\r/'
    printf '\r\nend of %d\r\n' "$i"
  } >"$WORK/messages/m$i.MSG"
done

# Only whole copies of the messages, nothing else.
check_complete() {
  local f
  for f in "$1"/* "$1"/.*; do
    [[ ${f##*/} == . || ${f##*/} == .. || ${f##*/} == lost+found || ! -e $f ]] && continue
    [[ -s $f ]] || fail "$2: an empty file $f"
    grep -qxF "$(sha256sum <"$f" | cut -d' ' -f1)" "$3" || fail "$2: $f is no complete message"
  done
}

# ---- sendkite: the copies fill the sent folder ----
mkdir "$WORK/outbox"
cp "$WORK"/messages/* "$WORK/outbox/"
small_dir "$WORK/sent"
(cd "$WORK/messages" && for f in *; do sha256sum <"$f" | cut -d' ' -f1; done) >"$WORK/send.sums"
set +e
limited "$KITE_SENDKITE" "$KITE_SMTP_HOST:$KITE_SMTP_PORT" "$WORK/outbox" "$WORK/sent" >"$WORK/send1.txt" 2>&1
rc=$?
set -e
((rc == 1)) || fail "sendkite with a full destination: exit code $rc"
left=$(find "$WORK/outbox" -type f | wc -l)
reported=$(grep -c '^error copying ' "$WORK/send1.txt" || true)
((left > 0 && left < count)) || fail "sendkite: $left of $count files stayed (the test needs some of each)"
((reported == left)) || fail "sendkite: $reported copy failures reported for $left files left"
for f in "$WORK"/outbox/*; do
  cmp -s "$f" "$WORK/messages/${f##*/}" || fail "sendkite: ${f##*/} changed in the outbox"
  [[ ! -e $WORK/sent/${f##*/} ]] || fail "sendkite: ${f##*/} is in both folders"
done
check_complete "$WORK/sent" "sendkite" "$WORK/send.sums"
moved=$((count - left))

grow_dir "$WORK/sent"
"$KITE_SENDKITE" "$KITE_SMTP_HOST:$KITE_SMTP_PORT" "$WORK/outbox" "$WORK/sent" >"$WORK/send2.txt" 2>&1 ||
  fail "sendkite with room again: $(grep -v '^[<>]' "$WORK/send2.txt" | tail -n 5)"
[[ -z $(ls -A "$WORK/outbox") ]] || fail "sendkite: the outbox is not empty"
[[ $(find "$WORK/sent" -type f | wc -l) == "$count" ]] || fail "sendkite: sent does not hold $count files"
check_complete "$WORK/sent" "sendkite" "$WORK/send.sums"
# A message whose copy failed was delivered by both runs, the others once.
bash "$SERVERS" wait "$STATE" $((count + left)) 60 >/dev/null || fail "not all messages arrived"
sleep 1
[[ $(bash "$SERVERS" count "$STATE") == $((count + left)) ]] || fail "unexpected deliveries"

# ---- fetchkite: the messages fill its folder ----
# The delivered messages are on the server now: Postfix's trace headers on
# top, LF line ends; stored with CR LF.
sums="$WORK/fetch.sums"
find "$KITE_MAILDIR/new" -type f -exec sh -c 'sed "s/\$/\r/" "$1" | sha256sum | cut -d" " -f1' _ {} \; |
  sort >"$sums"
# The same messages, kept for the Maildir run (in a Maildir with LF line ends).
mkdir "$WORK/delivered"
cp "$KITE_MAILDIR"/new/* "$WORK/delivered/"
(cd "$WORK/delivered" && for f in *; do sha256sum <"$f" | cut -d' ' -f1; done) | sort >"$WORK/lf.sums"
small_dir "$WORK/in"
set +e
limited "$KITE_FETCHKITE" "$KITE_POP3_HOST:$KITE_POP3_PORT" "$KITE_POP3_USER" "$KITE_POP3_PASS" "$WORK/in" \
  >"$WORK/fetch1.txt" 2>&1
rc=$?
set -e
total=$((count + left))
((rc == 1)) || fail "fetchkite with a full destination: exit code $rc"
stored=$(find "$WORK/in" -name 'FKIT*.MSG' | wc -l)
reported=$(grep -c '^Error writing file ' "$WORK/fetch1.txt" || true)
on_server=$(bash "$SERVERS" count "$STATE")
((stored > 0 && stored < total)) || fail "fetchkite: $stored of $total stored (the test needs some of each)"
((on_server == total - stored)) || fail "fetchkite: $on_server on the server, $stored stored, of $total"
((reported == on_server)) || fail "fetchkite: $reported write failures reported for $on_server left"
check_complete "$WORK/in" "fetchkite" "$sums"

grow_dir "$WORK/in"
"$KITE_FETCHKITE" "$KITE_POP3_HOST:$KITE_POP3_PORT" "$KITE_POP3_USER" "$KITE_POP3_PASS" "$WORK/in" \
  >"$WORK/fetch2.txt" 2>&1 || fail "fetchkite with room again: $(tail -n 5 "$WORK/fetch2.txt")"
[[ $(bash "$SERVERS" count "$STATE") == 0 ]] || fail "fetchkite: messages are left on the server"
check_complete "$WORK/in" "fetchkite" "$sums"
(cd "$WORK/in" && for f in FKIT*.MSG; do sha256sum <"$f" | cut -d' ' -f1; done) | sort >"$WORK/got.sums"
cmp -s "$WORK/got.sums" "$sums" || fail "fetchkite: the stored files are not the $total messages, each once"


# ---- fetchkite -M: the messages fill the Maildir ----
bash "$SERVERS" put "$STATE" "$WORK"/delivered/* >/dev/null
small_dir "$WORK/md"
set +e
limited "$KITE_FETCHKITE" -M "$KITE_POP3_HOST:$KITE_POP3_PORT" "$KITE_POP3_USER" "$KITE_POP3_PASS" \
  "$WORK/md" >"$WORK/fetch3.txt" 2>&1
rc=$?
set -e
((rc == 1)) || fail "fetchkite -M with a full Maildir: exit code $rc"
in_maildir=$(find "$WORK/md/new" -type f | wc -l)
reported=$(grep -c '^Error writing file ' "$WORK/fetch3.txt" || true)
on_server=$(bash "$SERVERS" count "$STATE")
((in_maildir > 0 && in_maildir < total)) || fail "fetchkite -M: $in_maildir of $total stored"
((on_server == total - in_maildir)) || fail "fetchkite -M: $on_server on the server, $in_maildir stored"
((reported == on_server)) || fail "fetchkite -M: $reported write failures reported for $on_server left"
[[ -z $(find "$WORK/md/tmp" "$WORK/md/cur" -mindepth 1) ]] || fail "fetchkite -M: tmp/ or cur/ is not empty"
check_complete "$WORK/md/new" "fetchkite -M" "$WORK/lf.sums"

grow_dir "$WORK/md"
"$KITE_FETCHKITE" -M "$KITE_POP3_HOST:$KITE_POP3_PORT" "$KITE_POP3_USER" "$KITE_POP3_PASS" "$WORK/md" \
  >"$WORK/fetch4.txt" 2>&1 || fail "fetchkite -M with room again: $(tail -n 5 "$WORK/fetch4.txt")"
[[ $(bash "$SERVERS" count "$STATE") == 0 ]] || fail "fetchkite -M: messages are left on the server"
(cd "$WORK/md/new" && for f in *; do sha256sum <"$f" | cut -d' ' -f1; done) | sort >"$WORK/got.sums"
cmp -s "$WORK/got.sums" "$WORK/lf.sums" || fail "fetchkite -M: new/ does not hold the $total messages, each once"

echo "PASS ($mode): sendkite $moved of $count moved, $left reported and kept, then all;" \
  "fetchkite $stored of $total stored, $on_server reported and kept, then all;" \
  "fetchkite -M $in_maildir of $total stored, then all"
