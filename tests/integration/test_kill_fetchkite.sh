#!/usr/bin/env bash
# fetchkite killed with SIGKILL at random moments while it fetches a few
# hundred messages from Dovecot, then run again to completion: every message
# is stored complete in the destination exactly once (Dovecot gives unique
# ids, and the record of the ids stored keeps a later run from storing a
# message again whose deletion a killed run did not commit), none is lost, no
# partial or temporary file is left. A killed run never blocks the next one,
# and a complete run leaves neither its lock nor its record behind.
#
# Environment: KITE_FETCHKITE, KITE_SERVERS; KITE_KILL_MESSAGES (default 300)
# and KITE_KILLS (default 12) size the test. With KITE_KILL_MAILDIR=1 the
# destination is a Maildir (-M): the messages, with LF line ends, are then
# files of its new/ under Maildir names, and tmp/ and cur/ stay empty.
set -euo pipefail

: "${KITE_FETCHKITE:?path of the fetchkite program}"
# shellcheck source=../servers/with-servers.sh
. "${KITE_SERVERS:?path of tests/servers}/with-servers.sh"
messages=${KITE_KILL_MESSAGES:-300}
kills=${KITE_KILLS:-12}
maildir=${KITE_KILL_MAILDIR:-}
# The arguments of fetchkite into a folder (into ARGS); the folder of a
# destination that holds the stored messages.
if [[ -n $maildir ]]; then
  args_into() { ARGS=("-M$1" "$server" "$KITE_POP3_USER" "$KITE_POP3_PASS"); }
  stored() { echo "$1/new"; }
else
  args_into() { ARGS=("$server" "$KITE_POP3_USER" "$KITE_POP3_PASS" "$1"); }
  stored() { echo "$1"; }
fi

kite_work kill-fetchkite
kite_start_servers "$WORK/state"
server="$KITE_POP3_HOST:$KITE_POP3_PORT"

# Messages of a few sizes, with the lines that need care; each is unique.
mkdir -p "$WORK/put" "$WORK/expected" "$WORK/in"
for ((i = 1; i <= messages; i++)); do
  {
    printf 'From: <ann@kite.test>\nTo: <kite@kite.test>\nSubject: message %d\n\n' "$i"
    printf '.\n..\n+OK not a reply\n'
    head -c $((i * 97 % 20000)) /dev/zero | tr '\0' 'k' | fold -w 900
    printf '\nend of %d\n' "$i"
  } >"$WORK/put/$i"
  if [[ -n $maildir ]]; then
    cp "$WORK/put/$i" "$WORK/expected/$i"
  else
    sed 's/$/\r/' "$WORK/put/$i" >"$WORK/expected/$i"
  fi
done
find "$WORK/put" -type f -print0 | xargs -0 bash "$SERVERS" put "$STATE" >/dev/null
[[ $(bash "$SERVERS" count "$STATE") == "$messages" ]] || fail "the Maildir does not hold $messages messages"

fetch() {
  args_into "$1"
  "$KITE_FETCHKITE" "${ARGS[@]}" >"$WORK/out.txt" 2>&1
}
sleep_ms() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }

# How long a whole run takes, so that the kills fall inside runs: one clean
# run into a scratch folder, then the same messages are put back.
mkdir "$WORK/scratch"
begin=$(now_ms)
fetch "$WORK/scratch" || fail "the clean run failed: $(tail -n 20 "$WORK/out.txt")"
whole=$(($(now_ms) - begin))
rm -rf "$WORK/scratch"
[[ $(bash "$SERVERS" count "$STATE") == 0 ]] || fail "the clean run left messages"
find "$WORK/put" -type f -print0 | xargs -0 bash "$SERVERS" put "$STATE" >/dev/null

# Checks the destination between runs: only complete numbered files (in a
# Maildir: only complete files of new/ under Maildir names); after a kill the
# run's lock and record (hidden) may be there too.
check_files() {
  local name
  while IFS= read -r -d '' name; do
    [[ -n ${2:-} && ${name#"$WORK/in/"} =~ ^\.fetchkite-(lock|uidl)\. ]] && continue
    if [[ -n $maildir ]]; then
      case ${name#"$WORK/in/"} in
        cur | new | tmp) ;;
        new/*) [[ ${name##*/} =~ ^[0-9]+\.M[0-9]+P[0-9]+R[0-9a-f]{16}\.[^/:,]+,S=[0-9]+,W=[0-9]+$ ]] ||
          fail "after $1: not a Maildir name ${name##*/}" ;;
        *) fail "after $1: a stray file ${name#"$WORK/in/"}" ;;
      esac
    else
      [[ ${name##*/} =~ ^FKIT[0-9]{4,}\.MSG$ ]] || fail "after $1: a stray file ${name##*/}"
    fi
  done < <(find "$WORK/in" -mindepth 1 -print0)
  : >"$WORK/stored.sums"
  if [[ -d $(stored "$WORK/in") ]]; then
    (cd "$(stored "$WORK/in")" && find . -type f ! -name '.*' -print0 | xargs -0 -r sha256sum | cut -d' ' -f1) |
      sort >"$WORK/stored.sums"
  fi
  if [[ -s $WORK/stored.sums ]]; then
    # Every stored file is one of the messages, byte for byte.
    comm -23 <(sort -u "$WORK/stored.sums") "$WORK/expected.sums" >"$WORK/unknown.sums"
    [[ ! -s $WORK/unknown.sums ]] || fail "after $1: $(wc -l <"$WORK/unknown.sums") files hold no message (partial?)"
  fi
}
(cd "$WORK/expected" && sha256sum -- * | cut -d' ' -f1 | sort -u) >"$WORK/expected.sums"
[[ $(wc -l <"$WORK/expected.sums") == "$messages" ]] || fail "the messages are not unique"

killed=0
for ((k = 1; killed < kills && k <= 3 * kills; k++)); do
  # Within the time a run takes now: it fetches the messages not yet stored,
  # after it only deleted (much faster) those a killed run stored; so the
  # kills keep falling inside runs, late ones among the deletions.
  stored=0
  [[ -d $(stored "$WORK/in") ]] && stored=$(find "$(stored "$WORK/in")" -type f ! -name '.*' | wc -l)
  span=$((whole * (messages - stored) / messages + 20))
  delay=$((RANDOM % (span * 9 / 10 + 1) + 1))
  args_into "$WORK/in"
  "$KITE_FETCHKITE" "${ARGS[@]}" >"$WORK/out.txt" 2>&1 &
  pid=$!
  sleep_ms "$delay"
  kill -KILL "$pid" 2>/dev/null && killed=$((killed + 1))
  wait "$pid" 2>/dev/null || true
  check_files "kill $k after $delay ms" killed
  [[ $(bash "$SERVERS" count "$STATE") == 0 ]] && break
done

# Runs without a kill until one completes.
for attempt in 1 2 3; do
  if fetch "$WORK/in"; then break; fi
  ((attempt < 3)) || fail "no complete run: $(tail -n 20 "$WORK/out.txt")"
done
check_files "the last run"
[[ $(bash "$SERVERS" count "$STATE") == 0 ]] || fail "messages are left on the server"

# None lost: every message is stored at least once.
comm -13 <(sort -u "$WORK/stored.sums") "$WORK/expected.sums" >"$WORK/missing.sums"
[[ ! -s $WORK/missing.sums ]] || fail "$(wc -l <"$WORK/missing.sums") messages were lost"
files=$(wc -l <"$WORK/stored.sums")
# None stored twice.
duplicates=$((files - messages))
most=$(uniq -c "$WORK/stored.sums" | sort -rn | awk 'NR == 1 {print $1}')
((most == 1)) || fail "$duplicates duplicates: a message is stored $most times after $killed kills"

echo "PASS: ${maildir:+into a Maildir: }$messages messages, $killed kills (a whole run takes $whole ms), $files files, 0 duplicates, 0 lost, no partial file"
