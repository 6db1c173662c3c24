#!/usr/bin/env bash
# Regenerates the test CA and the loopback server certificate in this folder.
# Run only when the fixtures must change; the generated files are committed.
# Validity runs from 2020 to 2060 so a machine with an odd clock still accepts them.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/ca.cnf" <<'EOF'
[ca]
default_ca = test_ca
[test_ca]
dir = WORKDIR
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[any]
commonName = supplied
organizationName = optional
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
sed -i "s#WORKDIR#$work#" "$work/ca.cnf"
touch "$work/index.txt"
echo 1000 >"$work/serial"

openssl ecparam -name prime256v1 -genkey -noout -out ca.key
openssl req -new -key ca.key -subj "/O=Tessaline tests/CN=Tessaline Test CA" -out "$work/ca.csr"
openssl ca -batch -config "$work/ca.cnf" -selfsign -keyfile ca.key -in "$work/ca.csr" \
  -startdate 20200101000000Z -enddate 20600101000000Z -extensions ca_ext -notext -out ca.pem

openssl ecparam -name prime256v1 -genkey -noout -out server.key
openssl req -new -key server.key -subj "/O=Tessaline tests/CN=127.0.0.1" -out "$work/server.csr"
openssl ca -batch -config "$work/ca.cnf" -cert ca.pem -keyfile ca.key -in "$work/server.csr" \
  -startdate 20200101000000Z -enddate 20600101000000Z -extensions server_ext -notext -out server.pem

openssl verify -CAfile ca.pem server.pem
