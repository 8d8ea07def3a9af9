#!/usr/bin/env bash
# Private Postfix (SMTP) and Dovecot (POP3) instances on loopback for tests.
#
#   mailservers.sh start STATEDIR      start both (restarts them if already running)
#   mailservers.sh stop  STATEDIR      stop both; "not running" is fine
#   mailservers.sh status STATEDIR     show whether both run; exit 0 if both do
#   mailservers.sh count STATEDIR      print the number of messages in the Maildir
#   mailservers.sh wait  STATEDIR N [SECONDS]   wait until >= N messages (default 30 s)
#   mailservers.sh clear STATEDIR      delete all messages (new/ and cur/)
#   mailservers.sh put   STATEDIR FILE...       store FILE(s) as new messages, unchanged
#
# Ports: KITE_SMTP_PORT (default 10025), KITE_POP3_PORT (default 10110), read by start.
# TLS (only when KITE_TLS_DIR names a directory with server.pem and server.key,
# as tls-certs.sh makes them): Postfix also offers a submission port with
# STARTTLS (KITE_SUBMISSION_PORT, default KITE_SMTP_PORT + 562) and an
# implicit-TLS port (KITE_SMTPS_PORT, default KITE_SMTP_PORT + 440), both
# requiring AUTH through Dovecot's SASL socket; Dovecot offers STLS on the POP3
# port and implicit TLS on KITE_POP3S_PORT (default KITE_POP3_PORT + 885), also
# on 127.0.0.3, where plaintext logins are refused, and on ::1 when the
# machine has IPv6.
# Mail for any address @kite.test lands in STATEDIR/mail/kite/Maildir, which POP3
# user "kite" (password "kitepass") reads. Everything else is refused at RCPT.
# start writes STATEDIR/servers.env (KEY=VALUE lines, sourceable).
# shellcheck disable=SC2015,SC2016  # a && b || c is meant; bash -c bodies
set -euo pipefail

PROG=mailservers.sh
MAIL_USER=${KITE_MAIL_USER:-kitemail}
MAIL_DOMAIN=kite.test
POP3_USER=kite
POP3_PASS=${KITE_POP3_PASS:-kitepass}  # KITE_POP3_PASS: another password (any UTF-8 without ":")
START_TIMEOUT=30   # seconds for both servers to answer their greetings
STOP_TIMEOUT=15    # seconds for each server to exit before it is killed

die() { echo "$PROG: $*" >&2; exit 1; }
note() { echo "$PROG: $*" >&2; }

usage() {
    awk 'NR > 1 && /^#/ && !/shellcheck/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
    exit 2
}

need_root() { [ "$(id -u)" -eq 0 ] || die "must run as root"; }

# now_ms: wall clock in milliseconds (bash 5 EPOCHREALTIME).
now_ms() {
    local t=${EPOCHREALTIME/[.,]/}
    echo $((t / 1000))
}

# set_paths STATEDIR create|existing -> sets S and all derived paths.
set_paths() {
    local dir=$1 mode=$2
    [ -n "$dir" ] || die "STATEDIR must not be empty"
    if [ "$mode" = create ]; then
        mkdir -p -- "$dir" || die "cannot create $dir"
    fi
    [ -d "$dir" ] || die "no such directory: $dir"
    S=$(cd -- "$dir" && pwd -P) || die "cannot enter $dir"
    # The path ends up in Postfix and Dovecot settings: keep it free of
    # blanks, commas, '$', quotes and other characters they would interpret.
    [[ "$S" =~ ^/[A-Za-z0-9._/+@%:-]*$ ]] ||
        die "STATEDIR path '$S' may contain only letters, digits and . _ / + @ % : -"
    PF_ETC=$S/postfix/etc
    PF_SPOOL=$S/postfix/spool
    PF_DATA=$S/postfix/data
    DC_DIR=$S/dovecot
    DC_CONF=$DC_DIR/dovecot.conf
    DC_PASSWD=$DC_DIR/passwd
    DC_STATE=$DC_DIR/state
    LOG_DIR=$S/log
    PF_LOG=$LOG_DIR/postfix.log
    DC_LOG=$LOG_DIR/dovecot.log
    MAIL_HOME=$S/mail/kite
    MAILDIR=$MAIL_HOME/Maildir
    ENV_FILE=$S/servers.env
    # Both servers create unix sockets in their run directories, and a socket
    # path may not exceed 107 bytes. For a deep STATEDIR, Postfix's queue is
    # reached through a short symbolic link under /run, and Dovecot's base_dir
    # (sockets only; Dovecot resolves links) is a directory there.
    LINK_DIR=/run/kite-mailservers/$(printf '%s' "$S" | cksum | cut -d' ' -f1)
    if [ "${#S}" -le 60 ]; then
        PF_QDIR=$PF_SPOOL
        DC_RUN=$S/dovecot/run
    else
        PF_QDIR=$LINK_DIR/spool
        DC_RUN=$LINK_DIR/dovecot
    fi
    DC_PIDFILE=$DC_RUN/master.pid
    PF_PIDFILE=$PF_SPOOL/pid/master.pid
}

# running PID, pid_alive PIDFILE COMM
# shellcheck source=pids.sh
. "$(dirname "${BASH_SOURCE[0]}")/pids.sh"

# group_alive PGID: true while a live (non-zombie) process is in that group.
group_alive() {
    local p
    for p in $(pgrep -g "$1" 2>/dev/null || true); do
        if running "$p"; then return 0; fi
    done
    return 1
}

# do_stop: SIGTERM to both masters at once (each takes about a second to
# shut down), a bounded wait, then SIGKILL for whatever is left of their
# process groups (each master leads its own process group).
do_stop() {
    local pids=() names=() pid i deadline busy
    if pid=$(pid_alive "$PF_PIDFILE" master); then pids+=("$pid"); names+=(Postfix); fi
    if pid=$(pid_alive "$DC_PIDFILE" dovecot); then pids+=("$pid"); names+=(Dovecot); fi
    [ "${#pids[@]}" -gt 0 ] || return 0
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    # Wait for the masters and then for their children.
    deadline=$(($(now_ms) + STOP_TIMEOUT * 1000))
    while :; do
        busy=no
        for pid in "${pids[@]}"; do
            if running "$pid" || group_alive "$pid"; then busy=yes; fi
        done
        [ "$busy" = yes ] && [ "$(now_ms)" -lt "$deadline" ] || break
        sleep 0.05
    done
    [ "$busy" = yes ] || return 0
    for i in "${!pids[@]}"; do
        pid=${pids[$i]}
        if running "$pid" || group_alive "$pid"; then
            note "${names[$i]} (pid $pid) did not stop within ${STOP_TIMEOUT}s; killing its processes"
            kill -KILL -- "-$pid" 2>/dev/null || true
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done
    for i in "${!pids[@]}"; do
        pid=${pids[$i]}
        local n
        for ((n = 0; n < 100; n++)); do
            running "$pid" || group_alive "$pid" || break
            sleep 0.05
        done
        if running "$pid" || group_alive "$pid"; then
            note "warning: processes of ${names[$i]} (group $pid) are still there"
        fi
    done
}

# greeting PORT -> prints the first line the server sends (bounded), then
# says QUIT (both SMTP and POP3 know it).
greeting() {
    local line
    line=$(timeout 5 bash -c '
        exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 2
        IFS= read -r -t 3 line <&3 || exit 3
        printf "QUIT\r\n" >&3 2>/dev/null
        IFS= read -r -t 1 _ <&3 2>/dev/null
        printf "%s\n" "$line"
    ' greeting "$1" 2>/dev/null) || return 1
    printf '%s\n' "${line%$'\r'}"
}

# port_in_use PORT: true when something accepts connections there.
port_in_use() {
    timeout 3 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' port "$1" 2>/dev/null
}

check_port() {
    local name=$1 value=$2
    [[ "$value" =~ ^[0-9]+$ ]] && [ "$value" -ge 1 ] && [ "$value" -le 65535 ] ||
        die "$name must be a TCP port number, got '$value'"
}

show_logs() {
    local f
    for f in "$PF_LOG" "$DC_LOG" "$LOG_DIR/postfix-start.log" "$LOG_DIR/dovecot-start.log"; do
        if [ -s "$f" ]; then
            echo "----- last lines of $f -----" >&2
            tail -n 25 "$f" >&2
        fi
    done
}

fail_start() {
    note "$*"
    show_logs
    do_stop
    exit 1
}

ensure_user() {
    if ! getent passwd "$MAIL_USER" >/dev/null; then
        useradd --system --user-group --no-create-home --home-dir /nonexistent \
            --shell /usr/sbin/nologin "$MAIL_USER" || die "cannot create user $MAIL_USER"
    fi
    MAIL_UID=$(id -u "$MAIL_USER")
    MAIL_GID=$(id -g "$MAIL_USER")
    [ "$MAIL_UID" -ne 0 ] || die "user $MAIL_USER must not be uid 0"
}

check_tools() {
    local b
    for b in /usr/sbin/postfix /usr/sbin/postconf /usr/sbin/dovecot; do
        [ -x "$b" ] || die "$b not found; run tests/servers/install-deps.sh first"
    done
    getent passwd postfix >/dev/null || die "user postfix missing; run install-deps.sh"
    getent group postdrop >/dev/null || die "group postdrop missing; run install-deps.sh"
    getent passwd dovecot >/dev/null || die "user dovecot missing; run install-deps.sh"
    getent passwd dovenull >/dev/null || die "user dovenull missing; run install-deps.sh"
}

# Every directory above STATEDIR must be searchable by the unprivileged users
# (Postfix's and Dovecot's helpers, and the Maildir owner).
check_traversable() {
    chmod go+x "$S"
    local u
    for u in postfix dovecot "$MAIL_USER"; do
        runuser -u "$u" -- test -x "$S" ||
            die "user $u cannot reach $S: give every parent directory o+x (e.g. chmod 755 on a mktemp -d directory)"
    done
}

make_links() {
    if [ "$PF_QDIR" != "$PF_SPOOL" ]; then
        mkdir -p "$LINK_DIR"
        chmod 755 /run/kite-mailservers "$LINK_DIR"
        ln -sfn "$PF_SPOOL" "$PF_QDIR"
    fi
}

write_postfix_config() {
    mkdir -p "$PF_ETC" "$PF_SPOOL" "$PF_DATA"
    chmod 755 "$S/postfix" "$PF_ETC" "$PF_SPOOL"
    chown root:root "$PF_SPOOL"
    chown postfix:postfix "$PF_DATA"
    chmod 700 "$PF_DATA"
    cat >"$PF_ETC/main.cf" <<EOF
# Private Postfix instance for tests: loopback only, delivers @$MAIL_DOMAIN
# into one Maildir, relays nothing.
compatibility_level = 3.6
config_directory = $PF_ETC
queue_directory = $PF_QDIR
data_directory = $PF_DATA
mail_owner = postfix
setgid_group = postdrop
syslog_name = kite-postfix
maillog_file = $PF_LOG
maillog_file_prefixes = $LOG_DIR
myhostname = smtp.$MAIL_DOMAIN
mydomain = $MAIL_DOMAIN
myorigin = \$myhostname
mydestination =
inet_interfaces = loopback-only
inet_protocols = $PF_PROTOCOLS
mynetworks = $PF_NETWORKS
smtpd_banner = \$myhostname ESMTP kite test server
biff = no
readme_directory = no
alias_maps =
alias_database =
local_recipient_maps =
# Only $MAIL_DOMAIN is accepted; anything else fails at RCPT (554 relay denied).
smtpd_relay_restrictions = reject_unauth_destination
smtpd_recipient_restrictions =
# Headers stay as the client sent them (no added Date:/Message-ID:, no rewriting).
local_header_rewrite_clients =
virtual_mailbox_domains = $MAIL_DOMAIN
virtual_mailbox_base = $S/mail
virtual_mailbox_maps = static:kite/Maildir/
virtual_uid_maps = static:$MAIL_UID
virtual_gid_maps = static:$MAIL_GID
virtual_minimum_uid = $MAIL_UID
virtual_mailbox_limit = 0
message_size_limit = 0
mailbox_size_limit = 0
# Nothing ever leaves this machine.
default_transport = error:outbound mail is disabled in this test instance
relay_transport = error:outbound mail is disabled in this test instance
# Fast and forgiving for tests.
in_flow_delay = 0
smtpd_error_sleep_time = 0
smtpd_soft_error_limit = 100
smtpd_hard_error_limit = 1000
smtpd_client_connection_count_limit = 0
delay_warning_time = 0
EOF
    if [ -n "$TLS_DIR" ]; then
        cat >>"$PF_ETC/main.cf" <<EOF
# TLS and AUTH for the submission ports (master.cf switches them on there).
smtpd_tls_chain_files = $TLS_DIR/server.key, $TLS_DIR/server.pem
smtpd_tls_security_level = none
smtpd_tls_loglevel = 1
smtpd_sasl_type = dovecot
smtpd_sasl_path = $DC_RUN/auth-postfix
smtpd_sasl_auth_enable = no
EOF
    fi
    local port=$SMTP_PORT
    cat >"$PF_ETC/master.cf" <<EOF
# service type  private unpriv  chroot  wakeup  maxproc command
127.0.0.1:$port inet n  -       n       -       -       smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
EOF
    if [ -n "$TLS_DIR" ]; then
        # TLS in smtpd needs the TLS manager (session cache, entropy).
        echo "tlsmgr    unix  -       -       n       1000?   1       tlsmgr" >>"$PF_ETC/master.cf"
        local addr
        for addr in $PF_TLS_ADDRESSES; do
            cat >>"$PF_ETC/master.cf" <<EOF
$addr:$SUBMISSION_PORT inet n - n - - smtpd
  -o syslog_name=kite-postfix/submission
  -o smtpd_tls_security_level=encrypt
  -o smtpd_tls_auth_only=yes
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_client_restrictions=permit_sasl_authenticated,reject
$addr:$SMTPS_PORT inet n - n - - smtpd
  -o syslog_name=kite-postfix/smtps
  -o smtpd_tls_wrappermode=yes
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_client_restrictions=permit_sasl_authenticated,reject
EOF
        done
    fi
    # Postfix takes a main.cf younger than a few seconds for a file being
    # edited and waits about 2 s for it to settle: date the fresh files back.
    touch -d "@$(($(date +%s) - 60))" "$PF_ETC/main.cf" "$PF_ETC/master.cf"
}

write_dovecot_config() {
    mkdir -p "$DC_DIR" "$DC_STATE"
    chmod 755 "$DC_DIR"
    mkdir -p "$DC_RUN"
    chmod 755 "$DC_RUN"
    if [ -n "$TLS_DIR" ]; then
        # A SCRAM-SHA-256 hash serves PLAIN, LOGIN and SCRAM-SHA-256 alike.
        printf '%s:%s::::::\n' "$POP3_USER" \
            "$(doveadm pw -s SCRAM-SHA-256 -p "$POP3_PASS")" >"$DC_PASSWD"
    else
        printf '%s:{PLAIN}%s::::::\n' "$POP3_USER" "$POP3_PASS" >"$DC_PASSWD"
    fi
    chown root:dovecot "$DC_PASSWD"
    chmod 640 "$DC_PASSWD"
    local hash
    hash=$(printf '%s' "$S" | cksum | cut -d' ' -f1)
    cat >"$DC_CONF" <<EOF
# Private Dovecot instance for tests: POP3 on loopback, one user.
instance_name = kite-$hash
base_dir = $DC_RUN
state_dir = $DC_STATE
listen = $DC_LISTEN
protocols = pop3
$DC_SSL
# A failed login is still answered within 0.5 s: Dovecot 2.3 flushes its
# queue of failures on a 500 ms timer.
auth_failure_delay = 0
auth_cache_size = 0
log_path = $DC_LOG
login_greeting = Dovecot ready.
mail_location = maildir:$MAILDIR
mail_uid = $MAIL_UID
mail_gid = $MAIL_GID
first_valid_uid = $MAIL_UID
last_valid_uid = $MAIL_UID
mail_max_userip_connections = 1000
default_vsz_limit = 2G
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $DC_PASSWD
}
userdb {
  driver = static
  args = uid=$MAIL_UID gid=$MAIL_GID home=$MAIL_HOME
}
service pop3-login {
  inet_listener pop3 {
    address = $DC_LISTEN
    port = $POP3_PORT
  }
  inet_listener pop3s {
$DC_POP3S
  }
}
$DC_AUTH_SERVICE# No growing login delay after failed logins (the auth penalty kept in anvil).
# Dovecot then logs once "net_connect_unix(anvil-auth-penalty) failed": expected.
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service stats {
  unix_listener stats-writer {
    mode = 0666
  }
}
EOF
}

make_maildir() {
    mkdir -p "$S/mail"
    chmod 755 "$S/mail"
    mkdir -p "$MAILDIR/new" "$MAILDIR/cur" "$MAILDIR/tmp"
    chown -R "$MAIL_UID:$MAIL_GID" "$MAIL_HOME"
    chmod 700 "$MAIL_HOME" "$MAILDIR" "$MAILDIR/new" "$MAILDIR/cur" "$MAILDIR/tmp"
}

write_env() {
    local tmp=$ENV_FILE.tmp
    cat >"$tmp" <<EOF
KITE_SMTP_HOST=127.0.0.1
KITE_SMTP_PORT=$SMTP_PORT
KITE_POP3_HOST=127.0.0.1
KITE_POP3_PORT=$POP3_PORT
KITE_POP3_USER=$POP3_USER
KITE_POP3_PASS=$POP3_PASS
KITE_RCPT=$POP3_USER@$MAIL_DOMAIN
KITE_MAILDIR=$MAILDIR
KITE_STATEDIR=$S
KITE_SMTP_LOG=$PF_LOG
KITE_POP3_LOG=$DC_LOG
EOF
    if [ -n "$TLS_DIR" ]; then
        cat >>"$tmp" <<EOF
KITE_TLS_DIR=$TLS_DIR
KITE_SUBMISSION_PORT=$SUBMISSION_PORT
KITE_SMTPS_PORT=$SMTPS_PORT
KITE_POP3S_PORT=$POP3S_PORT
KITE_POP3_STRICT_HOST=127.0.0.3
KITE_IPV6=$IPV6
EOF
    fi
    chmod 644 "$tmp"
    mv -f "$tmp" "$ENV_FILE"
}

# has_ipv6: true when the loopback interface has ::1.
has_ipv6() {
    grep -qE '^0{31}1 .* lo$' /proc/net/if_inet6 2>/dev/null
}

# setup_tls: the settings that depend on KITE_TLS_DIR (plain ones without it).
setup_tls() {
    TLS_DIR=
    TLS_PORTS=
    IPV6=no
    PF_PROTOCOLS=ipv4
    PF_NETWORKS=127.0.0.0/8
    PF_TLS_ADDRESSES=
    DC_LISTEN=127.0.0.1
    DC_POP3S="    port = 0"
    DC_SSL="ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login"
    DC_AUTH_SERVICE=
    [ -n "${KITE_TLS_DIR:-}" ] || return 0
    TLS_DIR=$(cd -- "$KITE_TLS_DIR" && pwd -P) || die "no directory KITE_TLS_DIR=$KITE_TLS_DIR"
    [[ "$TLS_DIR" =~ ^/[A-Za-z0-9._/+@%:-]*$ ]] ||
        die "KITE_TLS_DIR path '$TLS_DIR' may contain only letters, digits and . _ / + @ % : -"
    [ -r "$TLS_DIR/server.pem" ] && [ -r "$TLS_DIR/server.key" ] ||
        die "KITE_TLS_DIR needs server.pem and server.key (tests/servers/tls-certs.sh makes them)"
    SUBMISSION_PORT=${KITE_SUBMISSION_PORT:-$((SMTP_PORT + 562))}
    SMTPS_PORT=${KITE_SMTPS_PORT:-$((SMTP_PORT + 440))}
    POP3S_PORT=${KITE_POP3S_PORT:-$((POP3_PORT + 885))}
    check_port KITE_SUBMISSION_PORT "$SUBMISSION_PORT"
    check_port KITE_SMTPS_PORT "$SMTPS_PORT"
    check_port KITE_POP3S_PORT "$POP3S_PORT"
    TLS_PORTS="$SUBMISSION_PORT $SMTPS_PORT $POP3S_PORT"
    # shellcheck disable=SC2086
    [ "$(printf '%s\n' "$SMTP_PORT" "$POP3_PORT" $TLS_PORTS | sort -u | wc -l)" -eq 5 ] ||
        die "the five ports must differ"
    PF_TLS_ADDRESSES=127.0.0.1
    DC_LISTEN="127.0.0.1, 127.0.0.3"
    if has_ipv6; then
        IPV6=yes
        PF_PROTOCOLS=all
        PF_NETWORKS="127.0.0.0/8 [::1]/128"
        PF_TLS_ADDRESSES="127.0.0.1 [::1]"
        DC_LISTEN="127.0.0.1, 127.0.0.3, ::1"
    fi
    DC_POP3S="    address = $DC_LISTEN
    port = $POP3S_PORT
    ssl = yes"
    # Dovecot counts a plaintext login as secure only from the server's own
    # address: on 127.0.0.3 a client from 127.0.0.1 has to use TLS first.
    DC_SSL="ssl = yes
ssl_cert = <$TLS_DIR/server.pem
ssl_key = <$TLS_DIR/server.key
disable_plaintext_auth = yes
auth_mechanisms = plain login scram-sha-256"
    DC_AUTH_SERVICE="# Postfix authenticates its submission clients through this socket.
service auth {
  unix_listener auth-postfix {
    mode = 0660
    user = postfix
    group = postfix
  }
}
"
}

do_start() {
    need_root
    check_tools
    SMTP_PORT=${KITE_SMTP_PORT:-10025}
    POP3_PORT=${KITE_POP3_PORT:-10110}
    check_port KITE_SMTP_PORT "$SMTP_PORT"
    check_port KITE_POP3_PORT "$POP3_PORT"
    [ "$SMTP_PORT" != "$POP3_PORT" ] || die "SMTP and POP3 ports must differ"
    setup_tls
    ensure_user
    check_traversable

    do_stop   # restart semantics: whatever ran in this STATEDIR goes first
    rm -f "$ENV_FILE"
    local p
    for p in "$SMTP_PORT" "$POP3_PORT" $TLS_PORTS; do
        if port_in_use "$p"; then
            die "port 127.0.0.1:$p is already in use by another program"
        fi
    done

    mkdir -p "$LOG_DIR"
    chmod 755 "$LOG_DIR"
    touch "$PF_LOG" "$DC_LOG"   # created here so that they stay readable (0644)
    chmod 644 "$PF_LOG" "$DC_LOG"
    rm -rf "$LINK_DIR"
    make_links
    write_postfix_config
    write_dovecot_config
    make_maildir

    # Postfix: create the queue directories as Postfix wants them, then start.
    if ! timeout 60 /usr/sbin/postfix -c "$PF_ETC" start >"$LOG_DIR/postfix-start.log" 2>&1; then
        fail_start "Postfix did not start (see $LOG_DIR/postfix-start.log and $PF_LOG)"
    fi
    if ! timeout 30 /usr/sbin/dovecot -c "$DC_CONF" >"$LOG_DIR/dovecot-start.log" 2>&1; then
        fail_start "Dovecot did not start (see $LOG_DIR/dovecot-start.log and $DC_LOG)"
    fi

    local deadline smtp_ok=no pop3_ok=no line
    deadline=$(($(now_ms) + START_TIMEOUT * 1000))
    while :; do
        if [ "$smtp_ok" = no ] && line=$(greeting "$SMTP_PORT") && [[ "$line" == "220 "* ]]; then
            smtp_ok=yes
        fi
        if [ "$pop3_ok" = no ] && line=$(greeting "$POP3_PORT") && [[ "$line" == "+OK"* ]]; then
            pop3_ok=yes
        fi
        if [ -n "$TLS_DIR" ] && [ "$smtp_ok" = yes ] && [ "$pop3_ok" = yes ]; then
            # The TLS ports cannot be greeted in plain text; that they accept will do.
            for p in $TLS_PORTS; do
                if [ "$p" = "$SUBMISSION_PORT" ]; then
                    line=$(greeting "$p") && [[ "$line" == "220 "* ]] || smtp_ok=no
                else
                    port_in_use "$p" || pop3_ok=no
                fi
            done
        fi
        [ "$smtp_ok" = yes ] && [ "$pop3_ok" = yes ] && break
        if [ "$(now_ms)" -ge "$deadline" ]; then
            fail_start "servers not ready after ${START_TIMEOUT}s (SMTP 127.0.0.1:$SMTP_PORT ready: $smtp_ok, POP3 127.0.0.1:$POP3_PORT ready: $pop3_ok)"
        fi
        sleep 0.05
    done
    write_env
    echo "$PROG: SMTP on 127.0.0.1:$SMTP_PORT, POP3 on 127.0.0.1:$POP3_PORT, Maildir $MAILDIR"
    if [ -n "$TLS_DIR" ]; then
        echo "$PROG: TLS: submission (STARTTLS) $SUBMISSION_PORT, smtps $SMTPS_PORT, POP3 STLS $POP3_PORT, pop3s $POP3S_PORT; IPv6: $IPV6"
    fi
    echo "$PROG: settings in $ENV_FILE"
}

do_status() {
    local rc=0 pid
    if pid=$(pid_alive "$PF_PIDFILE" master); then echo "postfix: running (pid $pid)"; else echo "postfix: stopped"; rc=1; fi
    if pid=$(pid_alive "$DC_PIDFILE" dovecot); then echo "dovecot: running (pid $pid)"; else echo "dovecot: stopped"; rc=1; fi
    return $rc
}

need_maildir() {
    [ -d "$MAILDIR/new" ] && [ -d "$MAILDIR/cur" ] ||
        die "no Maildir at $MAILDIR (run: $PROG start $S)"
}

count_messages() {
    find "$MAILDIR/new" "$MAILDIR/cur" -mindepth 1 -maxdepth 1 -type f 2>/dev/null | wc -l
}

do_wait() {
    local want=$1 secs=${2:-30} deadline n
    [[ "$want" =~ ^[0-9]+$ ]] || die "N must be a number, got '$want'"
    [[ "$secs" =~ ^[0-9]+$ ]] || die "SECONDS must be a whole number, got '$secs'"
    need_maildir
    deadline=$(($(now_ms) + secs * 1000))
    while :; do
        n=$(count_messages)
        [ "$n" -ge "$want" ] && return 0
        if [ "$(now_ms)" -ge "$deadline" ]; then
            note "timeout after ${secs}s: $n of $want messages in $MAILDIR"
            if [ -s "$PF_LOG" ]; then
                echo "----- last lines of $PF_LOG -----" >&2
                tail -n 15 "$PF_LOG" >&2
            fi
            return 1
        fi
        sleep 0.05
    done
}

do_clear() {
    need_maildir
    # Maildir allows removing message files under Dovecot: it resynchronises
    # its index on the next access.
    find "$MAILDIR/new" "$MAILDIR/cur" -mindepth 1 -maxdepth 1 -type f -delete
}

PUT_SEQ=0
do_put() {
    local f name host
    need_maildir
    [ "$#" -ge 1 ] || die "put needs at least one FILE"
    ensure_user
    host=$(hostname 2>/dev/null | tr -c 'A-Za-z0-9.\n-' '_')
    for f in "$@"; do
        [ -f "$f" ] && [ -r "$f" ] || die "cannot read file: $f"
    done
    for f in "$@"; do
        PUT_SEQ=$((PUT_SEQ + 1))
        local t=$EPOCHREALTIME
        local sec=${t%[.,]*} usec=${t#*[.,]}
        name="$sec.M${usec}P$$Q${PUT_SEQ}R$RANDOM.${host:-localhost}"
        install -o "$MAIL_USER" -g "$MAIL_USER" -m 600 -- "$f" "$MAILDIR/tmp/$name"
        mv -T -- "$MAILDIR/tmp/$name" "$MAILDIR/new/$name"
        echo "$MAILDIR/new/$name"
    done
}

[ "$#" -ge 2 ] || usage
cmd=$1
case "$cmd" in
    start)
        [ "$#" -eq 2 ] || usage
        set_paths "$2" create
        do_start
        ;;
    stop)
        [ "$#" -eq 2 ] || usage
        need_root
        if [ ! -d "$2" ]; then
            exit 0   # nothing was ever started there
        fi
        set_paths "$2" existing
        do_stop
        rm -rf "$LINK_DIR"
        ;;
    status)
        [ "$#" -eq 2 ] || usage
        set_paths "$2" existing
        do_status
        ;;
    count)
        [ "$#" -eq 2 ] || usage
        set_paths "$2" existing
        need_maildir
        count_messages
        ;;
    wait)
        [ "$#" -eq 3 ] || [ "$#" -eq 4 ] || usage
        set_paths "$2" existing
        do_wait "$3" "${4:-30}"
        ;;
    clear)
        [ "$#" -eq 2 ] || usage
        set_paths "$2" existing
        do_clear
        ;;
    put)
        [ "$#" -ge 3 ] || usage
        set_paths "$2" existing
        shift 2
        do_put "$@"
        ;;
    *)
        usage
        ;;
esac
