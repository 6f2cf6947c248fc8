#!/bin/sh
# Test material for the installer check, in the folder $1 that already holds
# unsigned.exe: a root, a TLS certificate for "localhost", and copies of
# unsigned.exe signed with osslsigncode by the publisher ($2), by another
# signer of the same root, by the publisher's name under a root nobody trusts,
# and a signed copy with one byte changed afterwards.
# Beside them, a chain that names revocation lists: the root's list for the
# intermediate at https://localhost/files/root.crl, the intermediate's for its
# signers at http://127.0.0.1:8080/inter.crl. Signed by the publisher under
# that intermediate: chain.exe, revoked.exe (its signer revoked), offline.exe
# (its list at a port where nobody answers) and ldap.exe (its list only on
# LDAP); tlsonly.exe is signed under an intermediate limited to TLS servers. The lists, each in crl/ by name: root-ok.crl, root-revoked.crl (the
# intermediate revoked), inter-ok.crl (revoked.exe's signer revoked),
# inter-expired.crl, inter-forged.crl (the intermediate's name, another key)
# and inter-ok.pem (inter-ok.crl as PEM).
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

# openssl ca's database for the CA called $1, for revoking and for lists.
ca() {
  mkdir -p "$1.db"
  : >"$1.db/index.txt"
  printf '[ca]\ndefault_ca = d\n[d]\ndatabase = %s\ndefault_md = sha256\ncrlnumber = %s\n' \
    "$1.db/index.txt" "$1.db/crlnumber" >"$1.cnf"
  echo 01 >"$1.db/crlnumber"
}
crl() {  # ca key cert out [extra options]
  conf=$1 key=$2 cert=$3 out=$4
  shift 4
  q openssl ca -config "$conf.cnf" -keyfile "$key" -cert "$cert" -gencrl -crldays 2 "$@" -out "$out"
}
revoke() {  # ca key cert revoked-cert
  q openssl ca -config "$1.cnf" -keyfile "$2" -cert "$3" -revoke "$4"
}
ca root
leaf "/CN=Update Test Intermediate" "basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
crlDistributionPoints=URI:https://localhost/files/root.crl" ca.key ca.pem inter
ca inter
dp="crlDistributionPoints=URI:http://127.0.0.1:8080/inter.crl"
code="extendedKeyUsage=codeSigning
keyUsage=critical,digitalSignature"
leaf "/CN=$publisher" "$code
$dp" inter.key inter.pem chained
leaf "/CN=$publisher" "$code
$dp" inter.key inter.pem revoked
leaf "/CN=$publisher" "$code
crlDistributionPoints=URI:http://127.0.0.1:9/inter.crl" inter.key inter.pem offline
leaf "/CN=$publisher" "$code
crlDistributionPoints=URI:ldap://127.0.0.1/cn=Update%20Test%20Intermediate" inter.key inter.pem ldap
leaf "/CN=Update Test TLS Intermediate" "basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
extendedKeyUsage=serverAuth" ca.key ca.pem tlsinter
leaf "/CN=$publisher" "$code" tlsinter.key tlsinter.pem tlsonly
cat tlsonly.pem tlsinter.pem >tlsonly-chain.pem
cat chained.pem inter.pem >chained-chain.pem
cat revoked.pem inter.pem >revoked-chain.pem
cat offline.pem inter.pem >offline-chain.pem
cat ldap.pem inter.pem >ldap-chain.pem

mkdir -p crl
crl root ca.key ca.pem crl/root-ok.crl
revoke root ca.key ca.pem inter.pem
crl root ca.key ca.pem crl/root-revoked.crl
revoke inter inter.key inter.pem revoked.pem
crl inter inter.key inter.pem crl/inter-ok.pem
q openssl crl -in crl/inter-ok.pem -outform DER -out crl/inter-ok.crl
crl inter inter.key inter.pem crl/inter-expired.crl -crl_lastupdate "$(date -u -d '-2 days' +%Y%m%d%H%M%SZ)" \
  -crl_nextupdate "$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)"
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Update Test Intermediate" -keyout forger.key -out forger.pem
ca forger
crl forger forger.key forger.pem crl/inter-forged.crl

sign publisher unsigned.exe good.exe
sign foreign unsigned.exe foreign.exe
sign stranger unsigned.exe untrusted.exe
sign noeku unsigned.exe noeku.exe
for signer in chained revoked offline ldap tlsonly; do
  q osslsigncode sign -certs "$signer-chain.pem" -key "$signer.key" -h sha256 -in unsigned.exe -out "$signer.exe"
done
mv chained.exe chain.exe
cp good.exe tampered.exe
# One byte of the image's code, well inside the headers' following section.
printf 'X' | dd of=tampered.exe bs=1 seek=1100 conv=notrunc 2>/dev/null
cp good.exe trailing.exe
printf 'appended' >>trailing.exe
