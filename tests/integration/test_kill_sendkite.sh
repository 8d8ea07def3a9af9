#!/usr/bin/env bash
# sendkite killed with SIGKILL at random moments while it sends a few hundred
# messages through Postfix, then run again to completion: every message is
# either still in the outbox, unchanged, or delivered (and then complete in the
# sent folder); no partial or temporary file is left anywhere; in the end all
# are delivered and none lost. A message is delivered more than once only
# because a run was killed after the server took it and before its file left
# the outbox.
#
# Environment: KITE_SENDKITE, KITE_SERVERS; KITE_KILL_MESSAGES (default 200)
# and KITE_KILLS (default 12) size the test.
set -euo pipefail

: "${KITE_SENDKITE:?path of the sendkite program}"
# shellcheck source=../servers/with-servers.sh
. "${KITE_SERVERS:?path of tests/servers}/with-servers.sh"
messages=${KITE_KILL_MESSAGES:-200}
kills=${KITE_KILLS:-12}

kite_work kill-sendkite
kite_start_servers "$WORK/state"
server="$KITE_SMTP_HOST:$KITE_SMTP_PORT"

mkdir -p "$WORK/original"
for ((i = 1; i <= messages; i++)); do
  {
    printf 'From: <ann@kite.test>\r\nTo: <%s>\r\nMessage-ID: <kill%d@kite.test>\r\n' "$KITE_RCPT" "$i"
    printf 'Subject: message %d\r\n\r\n.\r\n' "$i"
    head -c $((i * 131 % 30000)) /dev/zero | tr '\0' 's' | fold -w 900 | sed 's/$/\r/'
    printf '\r\nend of %d\r\n' "$i"
  } >"$WORK/original/m$i.MSG"
done

sleep_ms() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }
runs=0
send() {
  runs=$((runs + 1))
  "$KITE_SENDKITE" "$server" "$1" "$2" >"$WORK/out.txt" 2>&1
}

# Whether every file left in the outbox has its identical copy in the sent
# folder: the name conflicts that a kill between copy and deletion leaves.
only_conflicts() {
  local f
  for f in "$WORK"/outbox/*; do
    [[ -e $f ]] || continue
    cmp -s "$f" "$1/${f##*/}" || return 1
  done
}

# Waits until Postfix has delivered at least $1 messages and then nothing
# more arrives for two seconds; prints the count.
settle() {
  bash "$SERVERS" wait "$STATE" "$1" 120 >/dev/null || fail "not all messages were delivered"
  local n last=-1
  while n=$(bash "$SERVERS" count "$STATE") && ((n != last)); do
    last=$n
    sleep 2
  done
  echo "$n"
}

# How long a whole run takes, so that the kills fall inside runs.
mkdir "$WORK/scratch-out" "$WORK/scratch-sent"
cp "$WORK"/original/* "$WORK/scratch-out/"
begin=$(now_ms)
send "$WORK/scratch-out" "$WORK/scratch-sent" || fail "the clean run failed: $(tail -n 20 "$WORK/out.txt")"
whole=$(($(now_ms) - begin))
settle "$messages" >/dev/null
bash "$SERVERS" clear "$STATE"
rm -rf "$WORK/scratch-out" "$WORK/scratch-sent"

# Between runs: the outbox holds only unchanged messages, sent only complete
# copies, and no file is anywhere else.
check_folders() {
  local f name
  for f in "$WORK"/outbox/* "$WORK"/outbox/.* "$sent"/* "$sent"/.*; do
    name=${f##*/}
    [[ $name == . || $name == .. || $name == lost+found || ! -e $f ]] && continue
    [[ -f $WORK/original/$name ]] || fail "$round, after $1: a stray file $f"
    cmp -s "$f" "$WORK/original/$name" || fail "$round, after $1: $f differs from the message"
  done
  for f in "$WORK"/original/*; do
    name=${f##*/}
    [[ -e $WORK/outbox/$name || -e $sent/$name ]] || fail "$round, after $1: $name is in neither folder"
  done
}

# One round: kills at random moments, then runs to completion, then every
# message delivered and none more often than the runs that could send it.
kill_round() {
  round=$1
  sent=$2
  runs=0
  bash "$SERVERS" clear "$STATE"
  rm -rf "$WORK/outbox"
  mkdir "$WORK/outbox"
  cp "$WORK"/original/* "$WORK/outbox/"
  killed=0
  local k left delay pid attempt delivered most
  for ((k = 1; killed < kills && k <= 3 * kills; k++)); do
    # Each run sends only what is left: the kill falls early in that part.
    left=$(find "$WORK/outbox" -name '*.MSG' | wc -l)
    delay=$((RANDOM % (whole * left / messages * 7 / 10 + 1) + 1))
    runs=$((runs + 1))
    "$KITE_SENDKITE" "$server" "$WORK/outbox" "$sent" >"$WORK/out.txt" 2>&1 &
    pid=$!
    sleep_ms "$delay"
    kill -KILL "$pid" 2>/dev/null && killed=$((killed + 1))
    wait "$pid" 2>/dev/null || true
    check_folders "kill $k after $delay ms"
    [[ -z $(ls -A "$WORK/outbox") ]] && break
  done

  # Runs without a kill until one completes.
  for attempt in 1 2 3; do
    if send "$WORK/outbox" "$sent" || only_conflicts "$sent"; then break; fi
    ((attempt < 3)) || fail "$round: no complete run: $(grep -v '^[<>]' "$WORK/out.txt" | tail -n 20)"
  done
  check_folders "the last run"
  # A kill between a published copy and the deletion of its source (possible
  # only where the file is copied, not renamed) leaves the file in both
  # folders; it is sent once more and then kept as a name conflict, as any
  # file whose name is already taken in the sent folder.
  local f
  for f in "$WORK"/outbox/*; do
    [[ -e $f ]] || continue
    cmp -s "$f" "$sent/${f##*/}" || fail "$round: ${f##*/} is left in the outbox without its copy"
    grep -qF "error copying ${f##*/} to" "$WORK/out.txt" || fail "$round: ${f##*/} stays unreported"
  done

  delivered=$(settle "$messages")
  find "$KITE_MAILDIR/new" "$KITE_MAILDIR/cur" -type f \
    -exec grep -h -o -i '^Message-ID: <kill[0-9]*@kite.test>' {} + | sort | uniq -c >"$WORK/ids"
  [[ $(wc -l <"$WORK/ids") == "$messages" ]] ||
    fail "$round: only $(wc -l <"$WORK/ids") of $messages messages arrived"
  most=$(sort -rn "$WORK/ids" | awk 'NR == 1 {print $1}')
  ((most <= runs)) || fail "$round: a message arrived $most times in $runs runs"
  echo "$round: $messages messages, $killed kills, $delivered delivered, none lost, no partial file"
}

# The sent folder on the outbox's file system (the file is renamed), and on
# another one where mounting is allowed (the file is copied, then deleted).
mkdir "$WORK/sent"
kill_round "sent on the same file system" "$WORK/sent"
mkdir "$WORK/sent-tmpfs"
if mount -t tmpfs -o size=256m,mode=755 tmpfs "$WORK/sent-tmpfs" 2>/dev/null; then
  kite_at_exit 'umount "$WORK/sent-tmpfs" 2>/dev/null'
  kill_round "sent on another file system" "$WORK/sent-tmpfs"
fi
echo "PASS (a whole run takes $whole ms)"
