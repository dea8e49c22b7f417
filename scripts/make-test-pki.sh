#!/usr/bin/env bash
# Makes a throwaway test PKI in DIR with the openssl command: keys are fresh,
# unprotected (PEM) or under well-known passwords (PKCS#12), and good only for
# tests on loopback. Usage: scripts/make-test-pki.sh DIR
#
# RSA (TLS hosts):
#   ca.pem ca.key                      the CA
#   server.pem server.key              server certificate, signed by ca (CN and SAN 127.0.0.1, localhost)
#   client.pem client.key client.p12   client certificate, signed by ca; client.p12 under $CLIENT_P12_PASSWORD
#   other-ca.pem other-ca.key          a second CA that signed nothing of the above
#
# SM2 (GM/T 0024 hosts; every SM2 signature uses the identifier 1234567812345678):
#   sm2-ca.pem sm2-ca.key
#   sm2-server-sign.pem/.key sm2-server-enc.pem/.key   the server's signing and encryption pairs (PEM)
#   sm2-client-sign.pem/.key/.p12                      the client's signing pair; .p12 under $SM2_SIGN_P12_PASSWORD
#   sm2-client-enc.pem/.key/.p12                       the client's encryption pair; .p12 under $SM2_ENC_P12_PASSWORD
#   sm2-other-ca.pem sm2-other-ca.key                  a second SM2 CA that did not sign the server
#   sm2-other-server-sign.pem/.key sm2-other-server-enc.pem/.key
#                                                      server pairs signed by sm2-other-ca
#   sm2-other-client-sign.p12 sm2-other-client-enc.p12 client pairs signed by sm2-other-ca (same passwords)
#
# passwords.env holds the three passwords as shell assignments.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
cd "$dir"

CLIENT_P12_PASSWORD=client-pass
SM2_SIGN_P12_PASSWORD=sign-pass
SM2_ENC_P12_PASSWORD=enc-pass
days=3650
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# OpenSSL 3.0 signs and verifies SM2 without an identifier unless told, while
# every other SM2 implementation uses the default 1234567812345678: say it on
# every signature and every check of one.
sm2id=distid:1234567812345678

cat >"$tmp/ca.ext" <<'EOF'
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF
cat >"$tmp/server.ext" <<'EOF'
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
authorityKeyIdentifier = keyid
EOF
cat >"$tmp/client.ext" <<'EOF'
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
EOF
cat >"$tmp/sign.ext" <<'EOF'
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
authorityKeyIdentifier = keyid
EOF
cat >"$tmp/enc.ext" <<'EOF'
basicConstraints = CA:false
keyUsage = critical, keyEncipherment, dataEncipherment, keyAgreement
authorityKeyIdentifier = keyid
EOF

# rsa_ca NAME CN
rsa_ca() {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
  openssl req -new -x509 -key "$1.key" -sha256 -days "$days" -subj "/O=quorsdf test/CN=$2" \
    -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$1.pem"
}

# rsa_leaf NAME CN CA EXT
rsa_leaf() {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
  openssl req -new -key "$1.key" -sha256 -subj "/O=quorsdf test/CN=$2" -out "$tmp/$1.csr"
  openssl x509 -req -in "$tmp/$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -CAserial "$tmp/$3.srl" \
    -sha256 -days "$days" -extfile "$tmp/$4.ext" -out "$1.pem" 2>/dev/null
}

# sm2_ca NAME CN
sm2_ca() {
  openssl genpkey -algorithm SM2 -out "$1.key"
  openssl req -new -x509 -key "$1.key" -sm3 -sigopt "$sm2id" -days "$days" -subj "/O=quorsdf test/CN=$2" \
    -extensions v3_ca -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3_ca]\n'; cat "$tmp/ca.ext") \
    -out "$1.pem"
}

# sm2_leaf NAME CN CA EXT
sm2_leaf() {
  openssl genpkey -algorithm SM2 -out "$1.key"
  openssl req -new -key "$1.key" -sm3 -sigopt "$sm2id" -subj "/O=quorsdf test/CN=$2" -out "$tmp/$1.csr"
  openssl x509 -req -in "$tmp/$1.csr" -vfyopt "$sm2id" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial \
    -CAserial "$tmp/$3.srl" -sm3 -sigopt "$sm2id" -days "$days" -extfile "$tmp/$4.ext" -out "$1.pem" 2>/dev/null
  openssl verify -vfyopt "$sm2id" -CAfile "$3.pem" "$1.pem" >/dev/null
}

# p12 NAME PASSWORD [OUT]
p12() {
  openssl pkcs12 -export -in "$1.pem" -inkey "$1.key" -name "$1" -passout "pass:$2" -out "${3:-$1}.p12"
}

rsa_ca ca "quorsdf test CA"
rsa_ca other-ca "quorsdf other test CA"
rsa_leaf server 127.0.0.1 ca server
rsa_leaf client "quorsdf test client" ca client
p12 client "$CLIENT_P12_PASSWORD"
openssl verify -CAfile ca.pem server.pem client.pem >/dev/null

sm2_ca sm2-ca "quorsdf SM2 test CA"
sm2_ca sm2-other-ca "quorsdf other SM2 test CA"
for ca in sm2-ca sm2-other-ca; do
  prefix=${ca%ca}
  sm2_leaf "${prefix}server-sign" "127.0.0.1 sign" "$ca" sign
  sm2_leaf "${prefix}server-enc" "127.0.0.1 enc" "$ca" enc
  sm2_leaf "${prefix}client-sign" "quorsdf test client sign" "$ca" sign
  sm2_leaf "${prefix}client-enc" "quorsdf test client enc" "$ca" enc
  p12 "${prefix}client-sign" "$SM2_SIGN_P12_PASSWORD"
  p12 "${prefix}client-enc" "$SM2_ENC_P12_PASSWORD"
done
# The other CA's client keys are only wanted in PKCS#12 form.
rm -f sm2-other-client-sign.pem sm2-other-client-sign.key sm2-other-client-enc.pem sm2-other-client-enc.key

cat >passwords.env <<EOF
CLIENT_P12_PASSWORD=$CLIENT_P12_PASSWORD
SM2_SIGN_P12_PASSWORD=$SM2_SIGN_P12_PASSWORD
SM2_ENC_P12_PASSWORD=$SM2_ENC_P12_PASSWORD
EOF
chmod 600 ./*.key
echo "test PKI in $(pwd)"
