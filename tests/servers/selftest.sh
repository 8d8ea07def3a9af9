#!/usr/bin/env bash
# Self-check of the test mail servers: starts them in a temporary directory,
# sends mail through SMTP, fetches it back through POP3, exercises put/clear/
# count/wait, restarts, stops. Needs root and python3. Exit 0 when all is well.
#
# Ports: KITE_SMTP_PORT / KITE_POP3_PORT (defaults here 12025 / 12110, so that
# a demo instance on the usual ports is not disturbed).
# shellcheck disable=SC2016,SC2153  # bash -c bodies; names from servers.env
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
M=$HERE/mailservers.sh
export KITE_SMTP_PORT=${KITE_SMTP_PORT:-12025}
export KITE_POP3_PORT=${KITE_POP3_PORT:-12110}

[ "$(id -u)" -eq 0 ] || { echo "selftest: must run as root" >&2; exit 1; }
command -v python3 >/dev/null || { echo "selftest: python3 is needed" >&2; exit 1; }

TMP=$(mktemp -d)
chmod 755 "$TMP"   # the servers' unprivileged users must reach STATEDIR
STATE=$TMP/state
# A deep STATEDIR takes the other path through the scripts (short links in /run).
LONG_STATE=$TMP/a-rather-long-directory-name-for-the-test/another-fairly-long-level/state
CURRENT=
T_start1='' T_start2='' T_stop1='' T_stop2=''

cleanup() {
    local rc=$?
    [ -z "$CURRENT" ] || "$M" stop "$CURRENT" >/dev/null 2>&1 || true
    rm -rf "$TMP"
    exit "$rc"
}
trap cleanup EXIT

fail() {
    echo "selftest: FAIL: $*" >&2
    local f
    for f in "$CURRENT"/log/*.log; do
        [ -s "$f" ] || continue
        echo "----- last lines of $f -----" >&2
        tail -n 20 "$f" >&2
    done
    exit 1
}

# timed LABEL CMD...: runs CMD, remembers its duration in seconds in T_LABEL.
timed() {
    local label=$1 t0 t1
    shift
    t0=${EPOCHREALTIME/,/.}
    "$@" >/dev/null || fail "'$*' failed"
    t1=${EPOCHREALTIME/,/.}
    printf -v "T_$label" '%s' "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
}

port_open() {
    timeout 3 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' port "$1" 2>/dev/null
}

# mail_check STATEDIR PHASE [FILE...]: the SMTP and POP3 dialogues, in python3.
mail_check() {
    python3 - "$@" <<'PY'
import poplib, smtplib, sys, uuid

state, phase = sys.argv[1], sys.argv[2]
env = {}
with open(state + "/servers.env") as f:
    for line in f:
        line = line.strip()
        if line and not line.startswith("#"):
            k, _, v = line.partition("=")
            env[k] = v

def die(msg):
    print("selftest: FAIL: " + msg, file=sys.stderr)
    sys.exit(1)

TRACE = ("return-path:", "x-original-to:", "delivered-to:", "received:")

def make_message(token):
    # No Date: and no Message-ID: on purpose: the server must not add any.
    head = ["From: selftest <selftest@sender.invalid>",
            "To: <%s>" % env["KITE_RCPT"], "Subject: selftest " + token]
    body = ["first line " + token, ".a line that starts with a dot",
            "..two dots", "", "last line"]
    return head, body, "\r\n".join(head + [""] + body) + "\r\n"

token = uuid.uuid4().hex
head_sent, body, message = make_message(token)

def pop3_login(password):
    p = poplib.POP3(env["KITE_POP3_HOST"], int(env["KITE_POP3_PORT"]), timeout=30)
    p.user(env["KITE_POP3_USER"])
    p.pass_(password)
    return p

def split(lines):
    i = lines.index(b"")
    return [l.decode() for l in lines[:i]], [l.decode() for l in lines[i + 1:]]

if phase == "send":
    s = smtplib.SMTP(env["KITE_SMTP_HOST"], int(env["KITE_SMTP_PORT"]), timeout=30)
    code, _ = s.helo("localhost")
    if code != 250:
        die("HELO localhost answered %d" % code)
    try:
        s.sendmail("someone@elsewhere.invalid", ["nobody@elsewhere.invalid"], message)
        die("mail to a foreign domain was accepted")
    except smtplib.SMTPRecipientsRefused as e:
        code = e.recipients["nobody@elsewhere.invalid"][0]
        if not 500 <= code < 600:
            die("foreign recipient refused with %d, not 5xx" % code)
    refused = s.sendmail("anything@anywhere.invalid",
                         [env["KITE_RCPT"], "other@kite.test"], message)
    if refused:
        die("recipients refused: %r" % refused)
    s.quit()
    with open(state + "/selftest.token", "w") as f:
        f.write(token)

elif phase == "fetch":
    token = open(state + "/selftest.token").read()
    head_sent, body, _ = make_message(token)
    try:
        pop3_login("wrong-" + env["KITE_POP3_PASS"]).quit()
        die("POP3 accepted a wrong password")
    except poplib.error_proto as e:
        if not str(e).startswith("b'-ERR"):
            die("unexpected answer to a wrong password: %s" % e)
    p = pop3_login(env["KITE_POP3_PASS"])
    count, _ = p.stat()
    delivered_to = []
    for n in range(1, count + 1):
        head, got = split(p.retr(n)[1])
        # The server prepends its trace headers; all else must be as sent.
        i = 0
        while i < len(head) and (head[i].lower().startswith(TRACE)
                                 or head[i][:1] in (" ", "\t")):
            i += 1
        if head[i:] != head_sent:
            die("message %d header differs:\n%r\n%r" % (n, head[i:], head_sent))
        if got != body:
            die("message %d body differs:\n%r\n%r" % (n, got, body))
        delivered_to += [h.split(":", 1)[1].strip() for h in head[:i]
                         if h.lower().startswith("delivered-to:")]
        p.dele(n)
    p.quit()
    if sorted(delivered_to) != sorted([env["KITE_RCPT"], "other@kite.test"]):
        die("delivered to %r" % delivered_to)

elif phase == "fetch-put":
    # Messages placed with "put": read them all back, byte for byte in content.
    want = sys.argv[3:]
    p = pop3_login(env["KITE_POP3_PASS"])
    count, _ = p.stat()
    got = [b"\n".join(p.retr(n)[1]).decode() for n in range(1, count + 1)]
    p.quit()
    expected = []
    for path in want:
        text = open(path, "rb").read().decode().replace("\r\n", "\n")
        expected.append(text[:-1] if text.endswith("\n") else text)
    if sorted(got) != sorted(expected):
        die("POP3 shows %r, expected %r" % (got, expected))
else:
    die("unknown phase " + phase)
PY
}

# --- Round 1: start twice (the second start restarts), full exercise. ----
CURRENT=$STATE
timed start1 "$M" start "$STATE"
timed start2 "$M" start "$STATE"
[ -f "$STATE/servers.env" ] || fail "no servers.env"
# shellcheck disable=SC1091
( set -a; . "$STATE/servers.env"; set +a
  [ "$KITE_SMTP_HOST" = 127.0.0.1 ] && [ "$KITE_POP3_HOST" = 127.0.0.1 ] &&
  [ "$KITE_POP3_USER" = kite ] && [ "$KITE_POP3_PASS" = kitepass ] &&
  [ "$KITE_RCPT" = kite@kite.test ] && [ "$KITE_MAILDIR" = "$STATE/mail/kite/Maildir" ] ) ||
    fail "servers.env does not hold the expected settings: $(cat "$STATE/servers.env")"
grep -qx "KITE_SMTP_PORT=$KITE_SMTP_PORT" "$STATE/servers.env" || fail "servers.env has the wrong SMTP port"
grep -qx "KITE_POP3_PORT=$KITE_POP3_PORT" "$STATE/servers.env" || fail "servers.env has the wrong POP3 port"

"$M" clear "$STATE"
mail_check "$STATE" send || fail "SMTP dialogue"
"$M" wait "$STATE" 2 30 || fail "the two deliveries did not arrive"
mail_check "$STATE" fetch || fail "POP3 dialogue"
[ "$("$M" count "$STATE")" = 0 ] || fail "messages deleted over POP3 are still in the Maildir"

# put: a CRLF file and an LF file with dot lines, read back through POP3.
printf 'Subject: put one\r\n\r\n.dot first\r\nplain\r\n' >"$TMP/put1.eml"
printf 'Subject: put two\n\nline\n..double\n' >"$TMP/put2.eml"
"$M" put "$STATE" "$TMP/put1.eml" "$TMP/put2.eml" >/dev/null
[ "$("$M" count "$STATE")" = 2 ] || fail "put did not store two messages"
mail_check "$STATE" fetch-put "$TMP/put1.eml" "$TMP/put2.eml" || fail "POP3 after put"
# clear, after Dovecot has indexed those two: only the next one may show.
"$M" clear "$STATE"
printf 'Subject: put three\n\nafter clear\n' >"$TMP/put3.eml"
"$M" put "$STATE" "$TMP/put3.eml" >/dev/null
mail_check "$STATE" fetch-put "$TMP/put3.eml" || fail "POP3 after clear"
"$M" wait "$STATE" 2 1 2>/dev/null && fail "wait returned success for messages that are not there"

timed stop1 "$M" stop "$STATE"
timed stop2 "$M" stop "$STATE"
for p in "$KITE_SMTP_PORT" "$KITE_POP3_PORT"; do
    port_open "$p" && fail "port $p still accepts connections after stop"
done
"$M" status "$STATE" >/dev/null && fail "status reports running servers after stop"

# --- Round 2: a deep STATEDIR, given relative to another working directory. ----
mkdir -p "$LONG_STATE"
CURRENT=$LONG_STATE
rel=${LONG_STATE#"$TMP"/}
(cd "$TMP" && "$M" start "$rel" >/dev/null) || fail "start with a deep relative STATEDIR"
mail_check "$LONG_STATE" send || fail "SMTP dialogue (deep STATEDIR)"
"$M" wait "$LONG_STATE" 2 30 || fail "deliveries did not arrive (deep STATEDIR)"
mail_check "$LONG_STATE" fetch || fail "POP3 dialogue (deep STATEDIR)"
"$M" stop "$LONG_STATE" || fail "stop (deep STATEDIR)"
for p in "$KITE_SMTP_PORT" "$KITE_POP3_PORT"; do
    port_open "$p" && fail "port $p still accepts connections after stop (deep STATEDIR)"
done
CURRENT=

echo "selftest: PASS (start ${T_start1}s, restart ${T_start2}s, stop ${T_stop1}s, stop when stopped ${T_stop2}s)"
