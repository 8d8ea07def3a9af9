# Sourced by the scripts that run the programs against the private Postfix and
# Dovecot (the integration tests, the big runs, the demo, the benchmark): a
# work folder that goes away on exit, the servers started and stopped again,
# and what those scripts all need besides.
#
#   . tests/servers/with-servers.sh
#   kite_work NAME              WORK: a new folder /tmp/kite-NAME.XXXXXX that the
#                               servers' own users can enter; removed on exit
#   kite_start_servers STATEDIR Postfix and Dovecot started in STATEDIR (STATE) and
#                               stopped on exit; the KITE_* settings of its
#                               servers.env set here (KITE_TLS_DIR=DIR in front
#                               adds the TLS ports)
#   kite_at_exit COMMAND        COMMAND runs on exit, before what was set up earlier
#   fail MESSAGE                "FAILED: MESSAGE", exit code 1
#   now_ms                      the wall clock in milliseconds
#
# SERVERS is mailservers.sh, for its count, wait, clear and put. The ports come
# from KITE_SMTP_PORT and KITE_POP3_PORT, as mailservers.sh reads them.
# shellcheck shell=bash

SERVERS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/mailservers.sh

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

now_ms() {
  local t=${EPOCHREALTIME/[.,]/}
  echo $((t / 1000))
}

# The steps to run on exit, the last one set up first.
KITE_EXIT_STEPS=()
kite_at_exit() {
  KITE_EXIT_STEPS=("$1" "${KITE_EXIT_STEPS[@]}")
  trap kite_run_exit_steps EXIT
}
kite_run_exit_steps() {
  local step
  for step in "${KITE_EXIT_STEPS[@]}"; do
    eval "$step" || true
  done
}

kite_work() {
  WORK=$(mktemp -d "/tmp/kite-$1.XXXXXX")
  # The servers' own users (the mail processes do not run as root) work below it.
  chmod 755 "$WORK"
  kite_at_exit 'rm -rf -- "$WORK"'
}

kite_start_servers() {
  STATE=$1
  kite_at_exit 'bash "$SERVERS" stop "$STATE" >/dev/null 2>&1'
  bash "$SERVERS" start "$STATE" >/dev/null
  # shellcheck disable=SC1091
  . "$STATE/servers.env"
}

# A copy Postfix delivered, without the trace headers it puts on top.
kite_delivered_copy() {
  awk '
    top && /^(Return-Path|X-Original-To|Delivered-To|Received):/ { trace = 1; next }
    top && trace && /^[ \t]/ { next }
    { top = 0; print }' top=1 "$1"
}
