#!/usr/bin/env bash
# The round trip of test_roundtrip.sh with -P for both programs: Postfix and
# Dovecot both announce pipelining, and every body still arrives unchanged.
set -euo pipefail

: "${KITE_SENDKITE:?path of the sendkite program}"
: "${KITE_FETCHKITE:?path of the fetchkite program}"
here=$(cd "$(dirname "$0")" && pwd)
wrappers=$(mktemp -d)
trap 'rm -rf "$wrappers"' EXIT
printf '#!/bin/sh\nexec "%s" -P "$@"\n' "$KITE_SENDKITE" >"$wrappers/sendkite"
printf '#!/bin/sh\nexec "%s" -P "$@"\n' "$KITE_FETCHKITE" >"$wrappers/fetchkite"
chmod 755 "$wrappers/sendkite" "$wrappers/fetchkite"

set +e
KITE_SENDKITE=$wrappers/sendkite KITE_FETCHKITE=$wrappers/fetchkite \
  bash "$here/test_roundtrip.sh" >"$wrappers/out.txt" 2>&1
rc=$?
set -e
cat "$wrappers/out.txt"
((rc == 0 || rc == 77)) || exit "$rc"
((rc == 77)) && exit 77
# Both dialogues took the pipelined road.
grep -q '^> EHLO ' "$wrappers/out.txt" || { echo "FAILED: sendkite -P did not greet with EHLO"; exit 1; }
grep -q '^< 250-PIPELINING' "$wrappers/out.txt" || { echo "FAILED: Postfix announced no PIPELINING"; exit 1; }
grep -q '^> CAPA$' "$wrappers/out.txt" || { echo "FAILED: fetchkite -P sent no CAPA"; exit 1; }
grep -q '^< PIPELINING$' "$wrappers/out.txt" || { echo "FAILED: Dovecot announced no PIPELINING"; exit 1; }
echo "pipelined round trip passed"
