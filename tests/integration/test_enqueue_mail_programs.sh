#!/usr/bin/env bash
# Real mail programs hand their messages to sendkite-enqueue as to a sendmail:
# git send-email (--smtp-server naming it), mutt in batch mode, and a cron-like
# job that passes -t and a message with To:, Cc: and Bcc: headers. sendkite
# then sends the outbox to the private Postfix, which delivers into its
# Maildir. Every delivered copy must be exactly the message the program handed
# in (caught on its way in), without its Bcc: lines, below the trace headers
# Postfix puts on top (Postfix stores LF line ends), and every recipient,
# blind copies included, must get one.
#
# Environment: KITE_SENDKITE, KITE_SENDKITE_ENQUEUE (the programs),
# KITE_SERVERS (tests/servers); KITE_SMTP_PORT / KITE_POP3_PORT choose other
# ports than the default.
set -euo pipefail

: "${KITE_SENDKITE:?path of the sendkite program}"
: "${KITE_SENDKITE_ENQUEUE:?path of the sendkite-enqueue program}"
# shellcheck source=../servers/with-servers.sh
. "${KITE_SERVERS:?path of tests/servers}/with-servers.sh"
for tool in git mutt; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
git send-email --help >/dev/null 2>&1 || { echo "SKIP: git send-email is not installed"; exit 77; }

kite_work enqueue-mail-programs
kite_start_servers "$WORK/state"
mkdir "$WORK/outbox" "$WORK/sent" "$WORK/handed-in" "$WORK/home"

# The sendmail both programs run: keeps what it is handed and its arguments,
# then passes both on to sendkite-enqueue.
cat >"$WORK/sendmail" <<SCRIPT
#!/usr/bin/env bash
n=\$(find "$WORK/handed-in" -name '*.msg' | wc -l)
printf '%s\n' "\$@" >"$WORK/handed-in/\$n.args"
tee "$WORK/handed-in/\$n.msg" | "$KITE_SENDKITE_ENQUEUE" "\$@"
SCRIPT
chmod 755 "$WORK/sendmail"
export KITE_OUTBOX=$WORK/outbox HOME=$WORK/home

# git send-email: a patch whose text holds dot lines and a Bcc: line of the body.
git init -q "$WORK/repo"
cd "$WORK/repo"
printf '%s\n' "first" ".leading dot" "." ".." "Bcc: body text" >file.txt
git add file.txt
git -c user.name="Ann Example" -c user.email=ann@kite.test commit -q -m "Add a file with dot lines" \
    -m "Bcc: a line of the body"
git format-patch -q -1 -o "$WORK/patches"
git -c user.name="Ann Example" -c user.email=ann@kite.test send-email --quiet \
    --smtp-server="$WORK/sendmail" --from="Ann Example <ann@kite.test>" --to="$KITE_RCPT" \
    --bcc=hidden@kite.test --confirm=never --suppress-cc=all --no-validate \
    "$WORK"/patches/*.patch >"$WORK/git.txt" 2>&1 || { cat "$WORK/git.txt"; fail "git send-email failed"; }
cd "$WORK"

# mutt in batch mode: the recipients after "--", an 8-bit body.
cat >"$WORK/muttrc" <<RC
set sendmail="$WORK/sendmail -oem -oi"
set from="Ann Example <ann@kite.test>"
set use_envelope_from=yes
set hostname=kite.test
set record=""
set copy=no
set charset="utf-8"
set send_charset="us-ascii:utf-8"
RC
printf '%s\n' "Hello from mutt." ".leading dot" "." "Bcc: body text" $'Sch\xc3\xb6n.' >"$WORK/body.txt"
mutt -n -F "$WORK/muttrc" -s "From mutt" -b hidden2@kite.test -- "$KITE_RCPT" \
    <"$WORK/body.txt" >"$WORK/mutt.txt" 2>&1 || { cat "$WORK/mutt.txt"; fail "mutt failed"; }

# A job's report, as cron hands it in: recipients from the headers, a folded
# Bcc: header that must not travel, CR LF line ends.
printf '%s\r\n' "From: Cron Daemon <cron@kite.test>" "To: $KITE_RCPT" "Cc: <copy@kite.test>" \
    "Bcc: <hidden3@kite.test>," "  <hidden4@kite.test>" "Subject: job report" \
    "Date: Sun, 13 Dec 2026 07:00:00 +0000" "Message-ID: <job@kite.test>" "" "all done" \
    "Bcc: body text" | "$WORK/sendmail" -FCronDaemon -i -B8BITMIME -oem -t \
    || fail "the job's report was not queued"

[ "$(find "$WORK/handed-in" -name '*.msg' | wc -l)" -eq 3 ] || fail "expected 3 messages handed in"
[ "$(find "$WORK/outbox" -name "*.MSG" | wc -l)" -eq 3 ] || fail "expected 3 queued files: $(ls -A "$WORK/outbox")"

set +e
timeout 120 "$KITE_SENDKITE" -D -Wwire.log "127.0.0.1:$KITE_SMTP_PORT" outbox >"$WORK/console.txt" 2>&1
rc=$?
set -e
cat "$WORK/console.txt"
[ "$rc" -eq 0 ] || fail "sendkite exit code $rc, expected 0"
[ -z "$(ls -A "$WORK/outbox")" ] || fail "outbox not empty: $(ls -A "$WORK/outbox")"
! grep -a -q -i -e '^Bcc: <hidden' -e '^  <hidden4' -e '^X-Kite-Envelope-To' wire.log \
    || fail "a Bcc: or envelope header was sent"

TOTAL=8
bash "$SERVERS" wait "$STATE" "$TOTAL" 60 || fail "not all $TOTAL copies were delivered"
sleep 1   # anything beyond the expected copies would show up now
n=$(bash "$SERVERS" count "$STATE")
[ "$n" -eq "$TOTAL" ] || fail "$n copies delivered, expected $TOTAL"

# What must arrive of a message handed in: its lines without Bcc: header lines
# (and their continuation lines) above the first empty line.
expected() {
    tr -d '\r' <"$1" | awk '
        inBody { print; next }
        skipping && /^[ \t]/ { next }
        { skipping = 0 }
        $0 == "" { inBody = 1; print; next }
        toupper(substr($0, 1, 5)) == "BCC: " { skipping = 1; next }
        { print }'
}

declare -A RCPTS=([0]="$KITE_RCPT hidden@kite.test" [1]="$KITE_RCPT hidden2@kite.test"
    [2]="$KITE_RCPT copy@kite.test hidden3@kite.test hidden4@kite.test")
MAILDIR=$KITE_MAILDIR
for i in 0 1 2; do
    id=$(tr -d '\r' <"$WORK/handed-in/$i.msg" | sed -n 's/^Message-I[Dd]: *//Ip' | head -1)
    [ -n "$id" ] || fail "message $i has no Message-ID"
    mapfile -t copies < <(grep -l -i -x -F "Message-ID: $id" "$MAILDIR"/new/* "$MAILDIR"/cur/* 2>/dev/null || true)
    # shellcheck disable=SC2086
    want=$(printf '%s\n' ${RCPTS[$i]} | sort | tr '\n' ' ')
    got=$(for c in "${copies[@]}"; do sed -n 's/^Delivered-To: //p' "$c"; done | sort | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "message $i delivered to '$got', expected '$want'"
    for c in "${copies[@]}"; do
        if ! diff <(expected "$WORK/handed-in/$i.msg") <(kite_delivered_copy "$c") >"$WORK/diff.txt"; then
            cat "$WORK/diff.txt" >&2
            fail "message $i: delivered copy $c differs from what was handed in"
        fi
    done
done

echo "PASS: git send-email, mutt and a job through sendkite-enqueue and sendkite: $TOTAL copies as handed in"
