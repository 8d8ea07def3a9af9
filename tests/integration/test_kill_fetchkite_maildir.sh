#!/usr/bin/env bash
# The kill test of fetchkite with a Maildir as the destination (-M): every
# message complete in new/ under a Maildir name, none lost, tmp/ and cur/
# empty after every kill.
set -euo pipefail
KITE_KILL_MAILDIR=1 KITE_KILL_MESSAGES=${KITE_KILL_MESSAGES:-200} \
  exec bash "$(dirname "${BASH_SOURCE[0]}")/test_kill_fetchkite.sh"
