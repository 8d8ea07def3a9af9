#!/usr/bin/env bash
# A quick run of the benchmark (bench/run.sh --quick): small cases, one run of
# each program, nothing appended to the results. It checks that the benchmark
# still works end to end (servers, relays, peers, sendkite and fetchkite with
# and without -P, every message delivered); it asserts no time.
set -euo pipefail

: "${KITE_SENDKITE:?path of the sendkite program}"
: "${KITE_FETCHKITE:?path of the fetchkite program}"
repo=$(cd "$(dirname "$0")/../.." && pwd)
for tool in smtp-source mpop /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
KITE_BENCH_NO_BUILD=1 timeout 300 bash "$repo/bench/run.sh" --quick --no-results
