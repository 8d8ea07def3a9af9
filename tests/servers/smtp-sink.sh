#!/usr/bin/env bash
# Postfix's smtp-sink (a fast SMTP server that accepts and discards mail) on
# loopback, in the background, for benchmarks.
#
#   smtp-sink.sh start STATEDIR [PORT]   listen on 127.0.0.1:PORT (default 10026)
#   smtp-sink.sh stop  STATEDIR
#
# KITE_SINK_DUMP=1 at start keeps every message as a file under STATEDIR/sink/dump/.
# The pid is kept in STATEDIR/smtp-sink.pid, output in STATEDIR/smtp-sink.log.
# shellcheck disable=SC2015,SC2016  # a && b || c is meant; bash -c bodies
set -euo pipefail

PROG=smtp-sink.sh
die() { echo "$PROG: $*" >&2; exit 1; }
usage() { awk 'NR > 1 && /^#/ && !/shellcheck/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2; exit 2; }

# running PID, pid_alive PIDFILE COMM
# shellcheck source=pids.sh
. "$(dirname "${BASH_SOURCE[0]}")/pids.sh"

# sink_pid: prints the pid of the smtp-sink started in this STATEDIR, if any.
sink_pid() { pid_alive "$PIDFILE" smtp-sink; }

do_stop() {
    local pid i
    pid=$(sink_pid) || { rm -f "$PIDFILE"; return 0; }
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do   # at most about 5 s
        running "$pid" || break
        sleep 0.05
    done
    if running "$pid"; then
        kill -KILL "$pid" 2>/dev/null || true
        for ((i = 0; i < 40; i++)); do
            running "$pid" || break
            sleep 0.05
        done
    fi
    running "$pid" && die "smtp-sink (pid $pid) does not exit"
    rm -f "$PIDFILE"
}

do_start() {
    local port=$1 sink args pid i line
    [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] ||
        die "PORT must be a TCP port number, got '$port'"
    sink=$(command -v smtp-sink || true)
    [ -n "$sink" ] || die "smtp-sink not found; run tests/servers/install-deps.sh first"
    [ "$(id -u)" -eq 0 ] || die "must run as root"
    do_stop
    if timeout 3 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' port "$port" 2>/dev/null; then
        die "port 127.0.0.1:$port is already in use"
    fi
    args=(-u postfix -h sink.kite.test -m 1024)
    if [ "${KITE_SINK_DUMP:-0}" = 1 ]; then
        mkdir -p "$S/sink/dump"
        chown postfix "$S/sink/dump"
        args+=(-d "$S/sink/dump/%Y%m%d-%H%M%S.")
    fi
    setsid "$sink" "${args[@]}" "127.0.0.1:$port" 256 </dev/null >>"$LOG" 2>&1 &
    pid=$!
    echo "$pid" >"$PIDFILE"
    for ((i = 0; i < 200; i++)); do   # at most about 10 s
        running "$pid" || { tail -n 5 "$LOG" >&2; die "smtp-sink exited at start (see $LOG)"; }
        if line=$(timeout 3 bash -c '
                exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
                IFS= read -r -t 2 l <&3 || exit 1
                printf "QUIT\r\n" >&3
                printf "%s" "$l"' greet "$port" 2>/dev/null) && [[ "$line" == "220 "* ]]; then
            echo "$PROG: smtp-sink on 127.0.0.1:$port (pid $pid)"
            return 0
        fi
        sleep 0.05
    done
    do_stop
    die "smtp-sink did not answer on 127.0.0.1:$port"
}

[ "$#" -ge 2 ] || usage
cmd=$1
dir=$2
case "$cmd" in
    start)
        [ "$#" -le 3 ] || usage
        mkdir -p -- "$dir"
        S=$(cd -- "$dir" && pwd -P)
        PIDFILE=$S/smtp-sink.pid
        LOG=$S/smtp-sink.log
        do_start "${3:-10026}"
        ;;
    stop)
        [ "$#" -eq 2 ] || usage
        [ -d "$dir" ] || exit 0
        S=$(cd -- "$dir" && pwd -P)
        PIDFILE=$S/smtp-sink.pid
        LOG=$S/smtp-sink.log
        do_stop
        ;;
    *) usage ;;
esac
