#!/usr/bin/env bash
# Installs what the private test mail servers need (Postfix, Dovecot POP3,
# aiosmtpd) on Debian 12. Idempotent: does nothing when everything is present.
# Never leaves a default (system-wide) Postfix or Dovecot instance running.
set -euo pipefail

die() { echo "install-deps: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "must run as root"
command -v dpkg-query >/dev/null || die "not a Debian system (dpkg-query missing)"

# python3-aiosmtpd: another SMTP server, for the interoperability test.
PKGS=(postfix dovecot-core dovecot-pop3d procps python3-aiosmtpd)
MAIL_USER=${KITE_MAIL_USER:-kitemail}

is_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

missing=()
for p in "${PKGS[@]}"; do
    is_installed "$p" || missing+=("$p")
done
# selftest.sh speaks SMTP and POP3 through python3's standard library.
command -v python3 >/dev/null || missing+=(python3)

newly_installed=no
if [ "${#missing[@]}" -gt 0 ]; then
    echo "install-deps: installing: ${missing[*]}"
    # "No configuration": the package must not set up its default instance.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections

    # Keep maintainer scripts from starting the default daemons.
    policy=/usr/sbin/policy-rc.d
    made_policy=no
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        made_policy=yes
    fi
    cleanup_policy() { if [ "$made_policy" = yes ]; then rm -f "$policy"; fi; }
    trap cleanup_policy EXIT

    export DEBIAN_FRONTEND=noninteractive
    timeout 600 apt-get update -q || die "apt-get update failed"
    timeout 1200 apt-get install -y -q --no-install-recommends \
        -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
        "${missing[@]}" || die "apt-get install failed"
    cleanup_policy
    trap - EXIT
    newly_installed=yes
fi

for b in /usr/sbin/postfix /usr/sbin/postconf /usr/sbin/dovecot /usr/bin/doveadm \
         /usr/lib/dovecot/pop3 /usr/lib/dovecot/pop3-login; do
    [ -x "$b" ] || die "$b missing after install"
done
[ -x /usr/sbin/smtp-sink ] || [ -x /usr/lib/postfix/sbin/smtp-sink ] || die "smtp-sink missing"

# Unprivileged owner of the test Maildir.
if ! getent passwd "$MAIL_USER" >/dev/null; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
        --shell /usr/sbin/nologin "$MAIL_USER"
    echo "install-deps: created system user $MAIL_USER"
fi

# No default instance may be left running: the private instances do not use it.
if [ -f /var/spool/postfix/pid/master.pid ] && [ -f /etc/postfix/main.cf ]; then
    if timeout 20 /usr/sbin/postfix status >/dev/null 2>&1; then
        echo "install-deps: stopping the default Postfix instance"
        timeout 20 /usr/sbin/postfix stop >/dev/null 2>&1 || true
    fi
fi
if [ -f /run/dovecot/master.pid ]; then
    pid=$(cat /run/dovecot/master.pid 2>/dev/null || true)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        echo "install-deps: stopping the default Dovecot instance"
        timeout 20 /usr/sbin/dovecot stop >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    fi
fi
# On a systemd machine, a fresh install would otherwise enable the default units.
if [ "$newly_installed" = yes ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
    systemctl disable --now dovecot.service postfix.service >/dev/null 2>&1 || true
fi

echo "install-deps: ok"
