#!/usr/bin/env bash
# sendkite against SMTP servers other than Postfix, on loopback: aiosmtpd (the
# Python one, strict about addresses in angle brackets) and Postfix's
# smtp-sink refusing the session in its greeting. What the server received is
# checked: MAIL FROM and RCPT TO in angle brackets from the common header
# forms, BODY=8BITMIME after EHLO for an 8-bit message only, the From:, Date:
# and Message-ID: headers added to a message without them and nothing added to
# one with them; a refused greeting ends the run with every file kept.
#
# Environment: KITE_SENDKITE (the program), KITE_SERVERS (tests/servers);
# KITE_SINK_PORT (default 10026) is the port the servers listen on, one after
# the other.
set -euo pipefail

: "${KITE_SENDKITE:?path of the sendkite program}"
# shellcheck source=../servers/with-servers.sh
. "${KITE_SERVERS:?path of tests/servers}/with-servers.sh"
[ -x "$KITE_SENDKITE" ] || fail "no program at $KITE_SENDKITE"
# aiosmtpd is installed for the system's Python (python3-aiosmtpd).
PYTHON=/usr/bin/python3
if ! "$PYTHON" -c 'import aiosmtpd' 2>/dev/null; then
    echo "SKIPPED: python3-aiosmtpd is not installed (tests/servers/install-deps.sh installs it)"
    exit 77
fi
SINK=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)
[ -x "$SINK" ] || fail "smtp-sink is missing (tests/servers/install-deps.sh installs it)"
PORT=${KITE_SINK_PORT:-10026}

kite_work interop
SERVER=
stop_server() {
    if [ -n "$SERVER" ]; then
        kill "$SERVER" 2>/dev/null || true
        wait "$SERVER" 2>/dev/null || true
        SERVER=
    fi
}
kite_at_exit stop_server

# Waits (at most 10 s) until something accepts connections on PORT.
await_port() {
    local i
    for ((i = 0; i < 100; i++)); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    fail "$1 does not listen on port $PORT"
}

# Fills the outbox: A holds the common header forms and no From:, Date: or
# Message-ID: of its own, and an 8-bit body; B has all three and is 7-bit.
fill_outbox() {
    rm -rf "$WORK/outbox"
    mkdir -p "$WORK/outbox"
    printf '%s\r\n' \
        "From: alice@kite.test" \
        "To: Bob Example <bob@kite.test>, carol@kite.test," \
        " \"Doe, John\" <john@kite.test>" \
        "Cc: Friends: dave@kite.test;" \
        "Subject: header forms" \
        "" \
        "Gr$(printf '\xc3\xbc\xc3\x9f')e" \
        "." \
        "end" >"$WORK/outbox/A.MSG"
    printf '%s\r\n' \
        "From: Alice <alice@kite.test>" \
        "To: <bob@kite.test>" \
        "From: Alice Example <alice@kite.test>" \
        "Date: Thu, 01 Jan 2026 12:00:00 +0100" \
        "Message-ID: <b.1@kite.test>" \
        "Subject: own headers" \
        "" \
        "body" >"$WORK/outbox/B.MSG"
    rm -rf "$WORK/original"
    cp -r "$WORK/outbox" "$WORK/original"
}

# check_a KEPT MAIL-PARAMETERS: the message of A.MSG as aiosmtpd kept it.
check_a() {
    local kept=$1 params=$2
    [ "$(sed -n 1p "$kept")" = "MAIL <alice@kite.test> $params" ] ||
        fail "A: envelope sender: $(sed -n 1p "$kept")"
    [ "$(sed -n 2p "$kept")" = "RCPT <bob@kite.test> <carol@kite.test> <john@kite.test> <dave@kite.test>" ] ||
        fail "A: recipients: $(sed -n 2p "$kept")"
    tail -n +3 "$kept" >"$WORK/text"
    [ "$(sed -n 1p "$WORK/text")" = $'From: alice@kite.test\r' ] || fail "A: no From: first"
    sed -n 2p "$WORK/text" | grep -Eq \
        $'^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r$' ||
        fail "A: no Date: second: $(sed -n 2p "$WORK/text")"
    sed -n 3p "$WORK/text" | grep -Eq $'^Message-ID: <[0-9]{14}\\.[0-9a-f]{16}@[^>]+>\r$' ||
        fail "A: no Message-ID: third: $(sed -n 3p "$WORK/text")"
    cmp -s <(tail -n +4 "$WORK/text") <(tail -n +2 "$WORK/original/A.MSG") ||
        fail "A: the header lines and the body did not arrive unchanged"
}

# check_b KEPT: the message of B.MSG, unchanged but for its sender header.
check_b() {
    local kept=$1
    [ "$(sed -n 1p "$kept")" = "MAIL <alice@kite.test> " ] || fail "B: envelope sender: $(sed -n 1p "$kept")"
    [ "$(sed -n 2p "$kept")" = "RCPT <bob@kite.test>" ] || fail "B: recipients: $(sed -n 2p "$kept")"
    cmp -s <(tail -n +3 "$kept") <(tail -n +2 "$WORK/original/B.MSG") ||
        fail "B: something was added or changed"
}

# 1. aiosmtpd: with HELO, then with EHLO (-P), where it announces 8BITMIME.
mkdir -p "$WORK/kept"
"$PYTHON" "$KITE_SERVERS/aiosmtpd-keep.py" "$WORK/kept" "$PORT" >"$WORK/aiosmtpd.log" 2>&1 &
SERVER=$!
await_port aiosmtpd
for options in "" "-P"; do
    fill_outbox
    rm -f "$WORK/kept"/*
    # shellcheck disable=SC2086  # no option or one
    timeout 60 "$KITE_SENDKITE" $options -D "127.0.0.1:$PORT" "$WORK/outbox" >"$WORK/out.txt" 2>&1 ||
        { cat "$WORK/out.txt"; fail "sendkite $options failed against aiosmtpd"; }
    [ -z "$(ls "$WORK/outbox")" ] || fail "files left in the outbox"
    count=$(find "$WORK/kept" -name "*.eml" | wc -l)
    [ "$count" = 2 ] || fail "aiosmtpd kept $count messages"
    check_a "$WORK/kept/0001.eml" "$([ -n "$options" ] && echo BODY=8BITMIME)"
    check_b "$WORK/kept/0002.eml"
    echo "aiosmtpd${options:+ with $options}: ok"
    # The next run's messages are numbered from 1 again.
    stop_server
    "$PYTHON" "$KITE_SERVERS/aiosmtpd-keep.py" "$WORK/kept" "$PORT" >"$WORK/aiosmtpd.log" 2>&1 &
    SERVER=$!
    await_port aiosmtpd
done
stop_server

# 2. smtp-sink refusing the session in its greeting ("500 5.3.0 Error: command failed").
"$SINK" -u nobody -f CONNECT "127.0.0.1:$PORT" 10 >"$WORK/sink.log" 2>&1 &
SERVER=$!
await_port smtp-sink
fill_outbox
set +e
timeout 60 "$KITE_SENDKITE" "127.0.0.1:$PORT" "$WORK/outbox" "$WORK/kept" >"$WORK/out.txt" 2>&1
rc=$?
set -e
[ "$rc" = 1 ] || { cat "$WORK/out.txt"; fail "exit code $rc after a refused greeting"; }
grep -q '^> QUIT$' "$WORK/out.txt" || fail "no QUIT after a refused greeting"
grep -q '^> HELO' "$WORK/out.txt" && fail "HELO after a refused greeting"
grep -q '^5.3.0 Error: command failed$' "$WORK/out.txt" || { cat "$WORK/out.txt"; fail "the server's text is not shown"; }
[ "$(ls "$WORK/outbox")" = "$(printf 'A.MSG\nB.MSG')" ] || fail "a file left the outbox"
echo "smtp-sink refusing the greeting: ok"
echo "PASS"
