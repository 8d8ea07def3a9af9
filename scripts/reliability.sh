#!/usr/bin/env bash
# The reliability checks beyond the CTest suites, short as CI runs them
# (scripts/test.sh calls this after the suites): each fuzz target for a
# minute, the memcheck run, and the big runs with 2,000 messages and a 20 MB
# message.
#
# With --full, every check at full length, the CTest parts included: the fault
# walks, the kill tests (500 messages, 40 kills each), disk full, each fuzz
# target for 10 minutes, 10,000 messages and a 100 MB message each way, and
# memcheck. That takes about an hour and a half.
#
#   scripts/reliability.sh [--full]
#
# Needs root (the test mail servers, tmpfs). KITE_SMTP_PORT and KITE_POP3_PORT
# choose the mail servers' ports.
set -euo pipefail
cd "$(dirname "$0")/.."

full=no
[[ ${1:-} == --full ]] && full=yes

cmake --preset release >/dev/null
cmake --build --preset release

if [[ $full == yes ]]; then
  ctest --preset release -L fault
  KITE_KILL_MESSAGES=500 KITE_KILLS=40 ctest --preset release -R 'integration.test_(kill|disk)'
  scripts/fuzz.sh 600
  scripts/big-runs.sh 10000 100
else
  scripts/fuzz.sh 60
  scripts/big-runs.sh 2000 20
fi
scripts/valgrind.sh
echo "reliability checks passed"
