#!/usr/bin/env bash
# Makes a test certificate authority and a server certificate with openssl, for
# the TLS setup of mailservers.sh (KITE_TLS_DIR) and the TLS tests.
#
#   tls-certs.sh DIR
#
# Writes into DIR (created if missing):
#   ca.pem, ca.key         "Kite Test CA", which signed server.pem
#   server.pem, server.key for DNS localhost, IP 127.0.0.3 and IP ::1 (not for
#                          127.0.0.1, which the tests use as a wrong host name)
#   other-ca.pem           an unrelated CA, for a trust that must fail
# EC P-256 keys: made in milliseconds. The keys are readable by their owner only.
set -euo pipefail

[ "$#" -eq 1 ] || { echo "usage: tls-certs.sh DIR" >&2; exit 2; }
command -v openssl >/dev/null || { echo "tls-certs.sh: openssl missing" >&2; exit 1; }
dir=$1
mkdir -p -- "$dir"
cd -- "$dir"
umask 077

ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 30 -subj "/CN=Kite Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
openssl req -x509 "${ec[@]}" -keyout other-ca.key -out other-ca.pem -days 30 \
    -subj "/CN=Other Test CA" 2>/dev/null
openssl req "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf '%s\n' "basicConstraints=CA:FALSE" \
    "subjectAltName=DNS:localhost,IP:127.0.0.3,IP:::1" >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl other-ca.key
chmod 644 ca.pem other-ca.pem server.pem
