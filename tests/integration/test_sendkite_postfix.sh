#!/usr/bin/env bash
# sendkite against a real Postfix on loopback: a directory of messages is sent,
# delivered into a Maildir, and each delivered copy must equal what the file
# says should travel: the file without its sender header and without its Bcc
# header lines, below the trace headers Postfix puts on top. (Postfix stores
# Maildir files with LF line ends; the comparison is line by line, exact.)
#
# Environment: KITE_SENDKITE (the program), KITE_SERVERS (tests/servers);
# KITE_SMTP_PORT / KITE_POP3_PORT choose other ports than the default.
set -euo pipefail

: "${KITE_SENDKITE:?path of the sendkite program}"
# shellcheck source=../servers/with-servers.sh
. "${KITE_SERVERS:?path of tests/servers}/with-servers.sh"
[ -x "$KITE_SENDKITE" ] || fail "no program at $KITE_SENDKITE"
[ -f "$SERVERS" ] || fail "no $SERVERS"

kite_work sendkite-postfix
kite_start_servers "$WORK/state"

mkdir "$WORK/outbox" "$WORK/sent" "$WORK/original"
LONG=$(printf '%01500d' 0 | tr 0 L)   # well below Postfix's line length limit

# One message per file; each carries its own From, Date and Message-ID below
# the recipient headers, so that Postfix adds nothing inside the message.
# CR LF line ends, dot lines, a long line:
printf '%s\r\n' \
    "From: Envelope Ann <ann@kite.test>" \
    "To: <$KITE_RCPT>" \
    "From: Ann Example <ann@kite.test>" \
    "Date: Sat, 12 Dec 2026 10:00:00 +0000" \
    "Message-ID: <m1@kite.test>" \
    "Subject: dots and a long line" \
    "" \
    ".leading dot" \
    "." \
    ".." \
    "" \
    "$LONG" \
    "last line" >"$WORK/outbox/m1.MSG"
# LF line ends, a small-letter extension, a folded recipient list:
printf '%s\n' \
    "from: <ann@kite.test>" \
    "to: $KITE_RCPT," \
    "	<second@kite.test>" \
    "From: Ann Example <ann@kite.test>" \
    "Date: Sat, 12 Dec 2026 10:01:00 +0000" \
    "Message-ID: <m2@kite.test>" \
    "Subject: line feeds only" \
    "" \
    "body" >"$WORK/outbox/m2.msg"
# Blind copies: their recipients get the message, their header lines travel
# nowhere; a Bcc line in the body is ordinary text.
printf '%s\r\n' \
    "From: <ann@kite.test>" \
    "To: <$KITE_RCPT>" \
    "Bcc: <hidden@kite.test>," \
    "  <hidden2@kite.test>" \
    "From: Ann Example <ann@kite.test>" \
    "Date: Sat, 12 Dec 2026 10:02:00 +0000" \
    "Message-ID: <m3@kite.test>" \
    "Subject: blind copies" \
    "" \
    "Bcc: this line is body text" >"$WORK/outbox/m3.MSG"
cp -p "$WORK"/outbox/* "$WORK/original/"

# message id -> the recipients that must each get a copy
declare -A RCPTS=(
    [m1]="$KITE_RCPT"
    [m2]="$KITE_RCPT second@kite.test"
    [m3]="$KITE_RCPT hidden@kite.test hidden2@kite.test"
)
declare -A FILES=([m1]=m1.MSG [m2]=m2.msg [m3]=m3.MSG)
TOTAL=6

cd "$WORK"
set +e
timeout 120 "$KITE_SENDKITE" -Wwire.log "127.0.0.1:$KITE_SMTP_PORT" outbox sent >"$WORK/console.txt" 2>&1
rc=$?
set -e
cat "$WORK/console.txt"
[ "$rc" -eq 0 ] || fail "sendkite exit code $rc, expected 0"
[ "$(grep -c '^File copied\.$' "$WORK/console.txt")" -eq 3 ] || fail "expected 3 'File copied.'"
[ "$(grep -c '^File deleted$' "$WORK/console.txt")" -eq 3 ] || fail "expected 3 'File deleted'"

[ -z "$(ls -A "$WORK/outbox")" ] || fail "outbox not empty: $(ls -A "$WORK/outbox")"
[ "$(ls "$WORK/sent")" = "$(ls "$WORK/original")" ] || fail "sent holds: $(ls -A "$WORK/sent")"
for f in "$WORK"/original/*; do
    cmp -s "$f" "$WORK/sent/${f##*/}" || fail "sent/${f##*/} differs from the original"
done

# Postfix drops Bcc headers on its own, so the delivered copies cannot show
# that sendkite left them out: the log of the sent bytes does.
! grep -a -i -q -e '^Bcc: <hidden' -e '^  <hidden2' wire.log || fail "a Bcc header line was sent"
grep -a -q '^Bcc: this line is body text' wire.log || fail "the Bcc line of the body was not sent"
! grep -a -q -e 'Envelope Ann' wire.log || fail "a sender header was sent"

bash "$SERVERS" wait "$STATE" "$TOTAL" 60 || fail "not all $TOTAL copies were delivered"
sleep 1   # anything beyond the expected copies would show up now
n=$(bash "$SERVERS" count "$STATE")
[ "$n" -eq "$TOTAL" ] || fail "$n copies delivered, expected $TOTAL"

# What should arrive for a file: its lines without the sender header (and its
# continuation lines) and without Bcc header lines (and theirs) above the
# first empty line.
expected() {
    tr -d '\r' <"$1" | awk '
        NR == 1 { skipping = 1; next }
        inBody { print; next }
        skipping && /^[ \t]/ { next }
        { skipping = 0 }
        $0 == "" { inBody = 1; print; next }
        toupper(substr($0, 1, 5)) == "BCC: " { skipping = 1; next }
        { print }'
}

MAILDIR=$KITE_MAILDIR
for id in m1 m2 m3; do
    mapfile -t copies < <(grep -l -x "Message-ID: <$id@kite.test>" "$MAILDIR"/new/* "$MAILDIR"/cur/* 2>/dev/null || true)
    # shellcheck disable=SC2086
    want=$(printf '%s\n' ${RCPTS[$id]} | sort | tr '\n' ' ')
    got=$(for c in "${copies[@]}"; do sed -n 's/^Delivered-To: //p' "$c"; done | sort | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "$id delivered to '$got', expected '$want'"
    for c in "${copies[@]}"; do
        if ! diff <(expected "$WORK/original/${FILES[$id]}") <(kite_delivered_copy "$c") >"$WORK/diff.txt"; then
            cat "$WORK/diff.txt" >&2
            fail "$id: delivered copy $c differs from what was sent"
        fi
    done
done

echo "PASS: $TOTAL copies of 3 messages delivered as sent"
