#!/usr/bin/env bash
# Installs what building and testing Sendkite and Fetchkite need on Debian 12
# (run as root). Packages already present are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

# strace: the test of the order of disk flushes; time, mpop: the benchmark (bench/).
# clang-14, libclang-rt-14-dev: fuzzing with libFuzzer; valgrind: memcheck.
# libidn-dev, pkg-config: SASLprep for SCRAM passwords. clang-format: the
# layout check of scripts/test.sh. git, git-email (with libmailtools-perl,
# which git send-email loads) and mutt: the mail programs that hand their
# messages to sendkite-enqueue in the integration tests.
packages=(g++ cmake make pkg-config libgtest-dev libssl-dev libidn-dev openssl netbase ca-certificates python3
  procps strace time mpop
  clang-14 libclang-rt-14-dev valgrind clang-format
  git git-email libmailtools-perl mutt)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The mail servers the integration tests and the demo run on loopback.
if [[ -x tests/servers/install-deps.sh ]]; then
  bash tests/servers/install-deps.sh
fi
