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
: "${KITE_SERVERS:?path of tests/servers}"
servers="$KITE_SERVERS/mailservers.sh"
messages=${KITE_KILL_MESSAGES:-200}
kills=${KITE_KILLS:-12}

fail() {
  echo "FAILED: $*"
  exit 1
}

work=$(mktemp -d)
chmod 755 "$work"
state="$work/state"
cleanup() {
  bash "$servers" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$servers" start "$state" >/dev/null
# shellcheck disable=SC1091
source "$state/servers.env"
server="$KITE_SMTP_HOST:$KITE_SMTP_PORT"

mkdir -p "$work/original"
for ((i = 1; i <= messages; i++)); do
  {
    printf 'From: <ann@kite.test>\r\nTo: <%s>\r\nMessage-ID: <kill%d@kite.test>\r\n' "$KITE_RCPT" "$i"
    printf 'Subject: message %d\r\n\r\n.\r\n' "$i"
    head -c $((i * 131 % 30000)) /dev/zero | tr '\0' 's' | fold -w 900 | sed 's/$/\r/'
    printf '\r\nend of %d\r\n' "$i"
  } >"$work/original/m$i.MSG"
done

now_ms() { local t=${EPOCHREALTIME/[.,]/}; echo $((t / 1000)); }
sleep_ms() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }
runs=0
send() {
  runs=$((runs + 1))
  "$KITE_SENDKITE" "$server" "$1" "$2" >"$work/out.txt" 2>&1
}

# Whether every file left in the outbox has its identical copy in the sent
# folder: the name conflicts that a kill between copy and deletion leaves.
only_conflicts() {
  local f
  for f in "$work"/outbox/*; do
    [[ -e $f ]] || continue
    cmp -s "$f" "$1/${f##*/}" || return 1
  done
}

# Waits until Postfix has delivered at least $1 messages and then nothing
# more arrives for two seconds; prints the count.
settle() {
  bash "$servers" wait "$state" "$1" 120 >/dev/null || fail "not all messages were delivered"
  local n last=-1
  while n=$(bash "$servers" count "$state") && ((n != last)); do
    last=$n
    sleep 2
  done
  echo "$n"
}

# How long a whole run takes, so that the kills fall inside runs.
mkdir "$work/scratch-out" "$work/scratch-sent"
cp "$work"/original/* "$work/scratch-out/"
begin=$(now_ms)
send "$work/scratch-out" "$work/scratch-sent" || fail "the clean run failed: $(tail -n 20 "$work/out.txt")"
whole=$(($(now_ms) - begin))
settle "$messages" >/dev/null
bash "$servers" clear "$state"
rm -rf "$work/scratch-out" "$work/scratch-sent"

# Between runs: the outbox holds only unchanged messages, sent only complete
# copies, and no file is anywhere else.
check_folders() {
  local f name
  for f in "$work"/outbox/* "$work"/outbox/.* "$sent"/* "$sent"/.*; do
    name=${f##*/}
    [[ $name == . || $name == .. || $name == lost+found || ! -e $f ]] && continue
    [[ -f $work/original/$name ]] || fail "$round, after $1: a stray file $f"
    cmp -s "$f" "$work/original/$name" || fail "$round, after $1: $f differs from the message"
  done
  for f in "$work"/original/*; do
    name=${f##*/}
    [[ -e $work/outbox/$name || -e $sent/$name ]] || fail "$round, after $1: $name is in neither folder"
  done
}

# One round: kills at random moments, then runs to completion, then every
# message delivered and none more often than the runs that could send it.
kill_round() {
  round=$1
  sent=$2
  runs=0
  bash "$servers" clear "$state"
  rm -rf "$work/outbox"
  mkdir "$work/outbox"
  cp "$work"/original/* "$work/outbox/"
  killed=0
  local k left delay pid attempt delivered most
  for ((k = 1; killed < kills && k <= 3 * kills; k++)); do
    # Each run sends only what is left: the kill falls early in that part.
    left=$(find "$work/outbox" -name '*.MSG' | wc -l)
    delay=$((RANDOM % (whole * left / messages * 7 / 10 + 1) + 1))
    runs=$((runs + 1))
    "$KITE_SENDKITE" "$server" "$work/outbox" "$sent" >"$work/out.txt" 2>&1 &
    pid=$!
    sleep_ms "$delay"
    kill -KILL "$pid" 2>/dev/null && killed=$((killed + 1))
    wait "$pid" 2>/dev/null || true
    check_folders "kill $k after $delay ms"
    [[ -z $(ls -A "$work/outbox") ]] && break
  done

  # Runs without a kill until one completes.
  for attempt in 1 2 3; do
    if send "$work/outbox" "$sent" || only_conflicts "$sent"; then break; fi
    ((attempt < 3)) || fail "$round: no complete run: $(grep -v '^[<>]' "$work/out.txt" | tail -n 20)"
  done
  check_folders "the last run"
  # A kill between a published copy and the deletion of its source (possible
  # only where the file is copied, not renamed) leaves the file in both
  # folders; it is sent once more and then kept as a name conflict, as any
  # file whose name is already taken in the sent folder.
  local f
  for f in "$work"/outbox/*; do
    [[ -e $f ]] || continue
    cmp -s "$f" "$sent/${f##*/}" || fail "$round: ${f##*/} is left in the outbox without its copy"
    grep -qF "error copying ${f##*/} to" "$work/out.txt" || fail "$round: ${f##*/} stays unreported"
  done

  delivered=$(settle "$messages")
  find "$KITE_MAILDIR/new" "$KITE_MAILDIR/cur" -type f \
    -exec grep -h -o -i '^Message-ID: <kill[0-9]*@kite.test>' {} + | sort | uniq -c >"$work/ids"
  [[ $(wc -l <"$work/ids") == "$messages" ]] ||
    fail "$round: only $(wc -l <"$work/ids") of $messages messages arrived"
  most=$(sort -rn "$work/ids" | awk 'NR == 1 {print $1}')
  ((most <= runs)) || fail "$round: a message arrived $most times in $runs runs"
  echo "$round: $messages messages, $killed kills, $delivered delivered, none lost, no partial file"
}

# The sent folder on the outbox's file system (the file is renamed), and on
# another one where mounting is allowed (the file is copied, then deleted).
mkdir "$work/sent"
kill_round "sent on the same file system" "$work/sent"
mkdir "$work/sent-tmpfs"
if mount -t tmpfs -o size=256m,mode=755 tmpfs "$work/sent-tmpfs" 2>/dev/null; then
  unmount() { umount "$work/sent-tmpfs" 2>/dev/null || true; }
  trap 'unmount; cleanup' EXIT
  kill_round "sent on another file system" "$work/sent-tmpfs"
fi
echo "PASS (a whole run takes $whole ms)"
