#!/usr/bin/env bash
# fetchkite killed with SIGKILL at random moments while it fetches a few
# hundred messages from Dovecot, then run again to completion: every message
# is stored complete in the destination, none is lost, no partial or
# temporary file is left. A message is stored more than once only because a
# killed run stored it without its deletion being committed (no QUIT).
#
# Environment: KITE_FETCHKITE, KITE_SERVERS; KITE_KILL_MESSAGES (default 300)
# and KITE_KILLS (default 12) size the test.
set -euo pipefail

: "${KITE_FETCHKITE:?path of the fetchkite program}"
: "${KITE_SERVERS:?path of tests/servers}"
servers="$KITE_SERVERS/mailservers.sh"
messages=${KITE_KILL_MESSAGES:-300}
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
server="$KITE_POP3_HOST:$KITE_POP3_PORT"

# Messages of a few sizes, with the lines that need care; each is unique.
mkdir -p "$work/put" "$work/expected" "$work/in"
for ((i = 1; i <= messages; i++)); do
  {
    printf 'From: <ann@kite.test>\nTo: <kite@kite.test>\nSubject: message %d\n\n' "$i"
    printf '.\n..\n+OK not a reply\n'
    head -c $((i * 97 % 20000)) /dev/zero | tr '\0' 'k' | fold -w 900
    printf '\nend of %d\n' "$i"
  } >"$work/put/$i"
  sed 's/$/\r/' "$work/put/$i" >"$work/expected/$i"
done
find "$work/put" -type f -print0 | xargs -0 bash "$servers" put "$state" >/dev/null
[[ $(bash "$servers" count "$state") == "$messages" ]] || fail "the Maildir does not hold $messages messages"

fetch() { "$KITE_FETCHKITE" "$server" "$KITE_POP3_USER" "$KITE_POP3_PASS" "$1" >"$work/out.txt" 2>&1; }
now_ms() { local t=${EPOCHREALTIME/[.,]/}; echo $((t / 1000)); }
sleep_ms() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }

# How long a whole run takes, so that the kills fall inside runs: one clean
# run into a scratch folder, then the same messages are put back.
mkdir "$work/scratch"
begin=$(now_ms)
fetch "$work/scratch" || fail "the clean run failed: $(tail -n 20 "$work/out.txt")"
whole=$(($(now_ms) - begin))
rm -rf "$work/scratch"
[[ $(bash "$servers" count "$state") == 0 ]] || fail "the clean run left messages"
find "$work/put" -type f -print0 | xargs -0 bash "$servers" put "$state" >/dev/null

# Checks the destination between runs: only complete numbered files.
check_files() {
  local name
  while IFS= read -r -d '' name; do
    [[ ${name##*/} =~ ^FKIT[0-9]{4,}\.MSG$ ]] || fail "after $1: a stray file ${name##*/}"
  done < <(find "$work/in" -mindepth 1 -print0)
  (cd "$work/in" && find . -name 'FKIT*.MSG' -print0 | xargs -0 -r sha256sum | cut -d' ' -f1) |
    sort >"$work/stored.sums"
  if [[ -s $work/stored.sums ]]; then
    # Every stored file is one of the messages, byte for byte.
    comm -23 <(sort -u "$work/stored.sums") "$work/expected.sums" >"$work/unknown.sums"
    [[ ! -s $work/unknown.sums ]] || fail "after $1: $(wc -l <"$work/unknown.sums") files hold no message (partial?)"
  fi
}
(cd "$work/expected" && sha256sum -- * | cut -d' ' -f1 | sort -u) >"$work/expected.sums"
[[ $(wc -l <"$work/expected.sums") == "$messages" ]] || fail "the messages are not unique"

killed=0
for ((k = 1; killed < kills && k <= 3 * kills; k++)); do
  delay=$((RANDOM % (whole * 9 / 10 + 1) + 1))
  "$KITE_FETCHKITE" "$server" "$KITE_POP3_USER" "$KITE_POP3_PASS" "$work/in" >"$work/out.txt" 2>&1 &
  pid=$!
  sleep_ms "$delay"
  kill -KILL "$pid" 2>/dev/null && killed=$((killed + 1))
  wait "$pid" 2>/dev/null || true
  check_files "kill $k after $delay ms"
  [[ $(bash "$servers" count "$state") == 0 ]] && break
done

# Runs without a kill until one completes.
for attempt in 1 2 3; do
  if fetch "$work/in"; then break; fi
  ((attempt < 3)) || fail "no complete run: $(tail -n 20 "$work/out.txt")"
done
check_files "the last run"
[[ $(bash "$servers" count "$state") == 0 ]] || fail "messages are left on the server"

# None lost: every message is stored at least once.
comm -13 <(sort -u "$work/stored.sums") "$work/expected.sums" >"$work/missing.sums"
[[ ! -s $work/missing.sums ]] || fail "$(wc -l <"$work/missing.sums") messages were lost"
files=$(wc -l <"$work/stored.sums")
# A message is stored at most once per run that had it.
most=$(uniq -c "$work/stored.sums" | sort -rn | awk 'NR == 1 {print $1}')
((most <= killed + 1)) || fail "a message is stored $most times after $killed kills"

echo "PASS: $messages messages, $killed kills (a whole run takes $whole ms), $files files, none lost, no partial file"
