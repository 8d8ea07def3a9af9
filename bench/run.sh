#!/usr/bin/env bash
# The benchmark: builds the release programs, starts private servers on
# loopback (smtp-sink, Dovecot), measures sendkite and fetchkite side by side
# with smtp-source and mpop, prints the table and appends it to
# bench/results.md. Run as root from anywhere; see bench/README.md.
#
#   bench/run.sh [--quick] [--runs N] [--cases abcd] [--no-results]
#
# Ports (environment): KITE_SMTP_PORT (default 10025) and KITE_POP3_PORT
# (default 10110) for Postfix and Dovecot, KITE_SINK_PORT (default 10026) for
# smtp-sink, KITE_RELAY_PORT (default 10200) and the port after it for the
# delaying relays. KITE_BENCH_NO_BUILD=1 skips the build; KITE_SENDKITE and
# KITE_FETCHKITE name other programs to measure; KITE_BASE_SENDKITE and
# KITE_BASE_FETCHKITE name an earlier build to measure in the same turns
# (rows marked "(base)"), for a before/after comparison under the same load.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
cd "$repo"

quick=()
runs=5
cases=abcd
results="$here/results.md"
while (($#)); do
  case $1 in
    --quick) quick=(--quick) ;;
    --runs) runs=$2; shift ;;
    --cases) cases=$2; shift ;;
    --no-results) results= ;;
    *) echo "usage: bench/run.sh [--quick] [--runs N] [--cases abcd] [--no-results]" >&2; exit 2 ;;
  esac
  shift
done

[[ $(id -u) -eq 0 ]] || { echo "bench: must run as root (the mail servers need it)" >&2; exit 1; }
for tool in smtp-source mpop; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "bench: /usr/bin/time is missing; run scripts/install-deps.sh" >&2; exit 1; }

if [[ -z ${KITE_BENCH_NO_BUILD:-} ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target sendkite fetchkite >/dev/null
fi
sendkite=${KITE_SENDKITE:-$repo/build/release/sendkite/sendkite}
fetchkite=${KITE_FETCHKITE:-$repo/build/release/fetchkite/fetchkite}

# shellcheck source=../tests/servers/with-servers.sh
. tests/servers/with-servers.sh
kite_work bench
kite_start_servers "$WORK/state"
sink_port=${KITE_SINK_PORT:-10026}
kite_at_exit 'bash tests/servers/smtp-sink.sh stop "$STATE" >/dev/null 2>&1'
bash tests/servers/smtp-sink.sh start "$STATE" "$sink_port" >/dev/null

python3 "$here/bench.py" --sendkite "$sendkite" --fetchkite "$fetchkite" --state "$STATE" \
  --sink-port "$sink_port" --relay-base "${KITE_RELAY_PORT:-10200}" --runs "$runs" \
  --cases "$cases" --workdir "$WORK" ${results:+--results "$results"} "${quick[@]}" \
  ${KITE_BASE_SENDKITE:+--base-sendkite "$KITE_BASE_SENDKITE"} \
  ${KITE_BASE_FETCHKITE:+--base-fetchkite "$KITE_BASE_FETCHKITE"}
