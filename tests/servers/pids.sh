# The process checks of mailservers.sh and smtp-sink.sh (sourced).
# shellcheck shell=bash

# running PID: true while the process exists and is not a zombie. A daemon's
# parent is init, which may take a while to reap it, so kill -0 is not enough.
running() {
    local st
    st=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    st=${st##*) }
    [ "${st%% *}" != Z ]
}

# pid_alive PIDFILE COMM -> prints the pid when the process runs with that name.
pid_alive() {
    local file=$1 comm=$2 pid
    [ -f "$file" ] || return 1
    pid=$(head -n 1 "$file" 2>/dev/null) || return 1
    pid=${pid//[^0-9]/}
    [ -n "$pid" ] || return 1
    running "$pid" || return 1
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$comm" ] || return 1
    echo "$pid"
}
