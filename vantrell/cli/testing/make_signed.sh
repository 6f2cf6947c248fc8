#!/bin/sh
# Test material for the installer check, in the folder $1 that already holds
# unsigned.exe: a root, a TLS certificate for "localhost", and copies of
# unsigned.exe signed with osslsigncode by the publisher ($2), by another
# signer of the same root, by the publisher's name under a root nobody trusts,
# and a signed copy with one byte changed afterwards.
set -eu
cd "$1"
publisher=$2
q() { "$@" >/dev/null 2>&1; }

root() {  # name key cert
  q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$2" -out "$3"
}
leaf() {  # subject ext ca-key ca-cert out-prefix
  q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "$1" -keyout "$5.key" -out "$5.csr"
  printf '%s\n' "$2" >"$5.ext"
  q openssl x509 -req -in "$5.csr" -CA "$4" -CAkey "$3" -CAcreateserial -days 2 -extfile "$5.ext" -out "$5.pem"
}
sign() {  # prefix in out
  q osslsigncode sign -certs "$1.pem" -key "$1.key" -h sha256 -in "$2" -out "$3"
}

root "Update Test Root" ca.key ca.pem
root "Stranger Root" stranger-ca.key stranger-ca.pem
leaf "/CN=localhost" "subjectAltName=DNS:localhost,IP:127.0.0.1
extendedKeyUsage=serverAuth" ca.key ca.pem server
leaf "/CN=$publisher/O=$publisher" "extendedKeyUsage=codeSigning
keyUsage=critical,digitalSignature" ca.key ca.pem publisher
leaf "/CN=Mallory Software" "extendedKeyUsage=codeSigning
keyUsage=critical,digitalSignature" ca.key ca.pem foreign
leaf "/CN=$publisher" "extendedKeyUsage=codeSigning
keyUsage=critical,digitalSignature" stranger-ca.key stranger-ca.pem stranger
leaf "/CN=$publisher" "extendedKeyUsage=serverAuth
keyUsage=critical,digitalSignature" ca.key ca.pem noeku

sign publisher unsigned.exe good.exe
sign foreign unsigned.exe foreign.exe
sign stranger unsigned.exe untrusted.exe
sign noeku unsigned.exe noeku.exe
cp good.exe tampered.exe
# One byte of the image's code, well inside the headers' following section.
printf 'X' | dd of=tampered.exe bs=1 seek=1100 conv=notrunc 2>/dev/null
cp good.exe trailing.exe
printf 'appended' >>trailing.exe
