#!/bin/sh
# Writes a throw-away CA (ca.pem) and a server certificate for 127.0.0.1 and
# localhost signed by it (server.pem, server.key) into DIR, for tests only.
# NAMES (subjectAltName entries) gives the server certificate other names.
set -eu
dir=${1:?usage: make_test_ca.sh DIR [NAMES]}
names=${2:-IP:127.0.0.1,DNS:localhost}
mkdir -p "$dir"
cd "$dir"
umask 077
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kestrel test CA" \
    -keyout ca.key -out ca.pem >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=Kestrel test server" \
    -keyout server.key -out server.csr >/dev/null 2>&1
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' "$names" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem >/dev/null 2>&1
rm -f server.csr server.ext ca.srl
chmod 644 ca.pem server.pem
