#!/bin/sh
# Makes a throw-away PKI for tests: a root, an intermediate, agent and service
# certificates carrying the agent identity (subject serialNumber = UUID) and
# the private extensions, plus certificates meant to be refused.
# Usage: scripts/testpki.sh OUTDIR [passphrase]
# Keys are written in legacy encrypted PEM (AES-256-CBC, DEK-Info header) with
# the passphrase; every cert/key also gets a one-line base64 form (*.b64) as
# the -pbk/-pks flags take it. Nothing made here is ever committed.
set -eu

OUT=${1:?usage: testpki.sh OUTDIR [passphrase]}
PASS=${2:-test-passphrase}
mkdir -p "$OUT"
cd "$OUT"

AGENT_ID=${AGENT_ID:-6f1c1b2e-3d4a-4b5c-8d9e-0a1b2c3d4e5f}
AGENT2_ID=${AGENT2_ID:-0b7e2c4d-9a8f-4e3d-a2b1-c0d9e8f7a6b5}
SERVICE_ID=${SERVICE_ID:-a0a1a2a3-b4b5-4c6c-8d7d-e8e9f0f1f2f3}

hexof() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

key() {  # name
    openssl genrsa -aes256 -traditional -passout "pass:$PASS" -out "$1.key" 2048 2>/dev/null
}

# Extensions of issued certificates: raw octets, non-critical.
cat >ext.cnf <<EOF
[ca_ext]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign,digitalSignature
subjectKeyIdentifier=hash

[agent_ext]
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth
subjectAltName=DNS:agent.local,email:agent@example.com
1.10.10.1=DER:$(hexof ADMIN)
1.20.10.1=DER:$(hexof DEV)
1.20.20.1=DER:$(hexof 'app.auth|app.read')
1.20.30.1=DER:$(hexof gateway,server)

[service_ext]
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth
subjectAltName=DNS:localhost,IP:127.0.0.1

[client_only_ext]
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=clientAuth
EOF

subj() { echo "/C=DE/ST=Berlin/L=Berlin/O=TQ Test/OU=QA/CN=$1/serialNumber=$2"; }

issue() {  # name subject-cn serial issuer ext
    key "$1"
    openssl req -new -key "$1.key" -passin "pass:$PASS" -subj "$(subj "$2" "$3")" -out "$1.csr"
    openssl x509 -req -in "$1.csr" -CA "$4.crt" -CAkey "$4.key" -passin "pass:$PASS" \
        -set_serial "0x$(openssl rand -hex 16)" -days 365 -sha256 \
        -extfile ext.cnf -extensions "$5" -out "$1.crt" 2>/dev/null
}

key root
openssl req -x509 -new -key root.key -passin "pass:$PASS" -days 3650 -sha256 \
    -subj "/C=DE/O=TQ Test/CN=TQ Test Root" -out root.crt

issue inter "TQ Test Intermediate" 00000000-0000-4000-8000-000000000000 root ca_ext
issue agent "agent.local" "$AGENT_ID" root agent_ext
issue agent2 "agent2.local" "$AGENT2_ID" inter agent_ext
issue service "localhost" "$SERVICE_ID" root service_ext
issue clientonly "client.local" "$AGENT_ID" root client_only_ext

# Expired: the validity ended yesterday (openssl ca takes explicit dates).
mkdir -p ca.db
: >ca.db/index.txt
cat >ca.cnf <<EOF
[ca]
default_ca=tq
[tq]
database=ca.db/index.txt
new_certs_dir=ca.db
serial=ca.db/serial
default_md=sha256
policy=any
unique_subject=no
copy_extensions=none
[any]
commonName=supplied
EOF
openssl rand -hex 16 >ca.db/serial
key expired
openssl req -new -key expired.key -passin "pass:$PASS" -subj "$(subj expired.local "$AGENT_ID")" -out expired.csr
openssl ca -batch -config ca.cnf -cert root.crt -keyfile root.key -passin "pass:$PASS" \
    -startdate 20200101000000Z -enddate 20200201000000Z -preserveDN \
    -extfile ext.cnf -extensions agent_ext -in expired.csr -out expired.crt -notext 2>/dev/null

# Self-signed and unrelated to the root.
key stranger
openssl req -x509 -new -key stranger.key -passin "pass:$PASS" -days 365 -sha256 \
    -subj "/CN=Stranger/serialNumber=$AGENT_ID" -out stranger.crt

# Certificate texts as the agent takes them.
cat agent2.crt inter.crt >agent2_chain.crt
cat agent2.crt inter.crt stranger.crt >agent2_chain_extra.crt
cat agent.crt inter.crt stranger.crt >agent_extra.crt
{ cat agent.crt; echo; } >agent_blankline.crt
for f in *.crt *.key; do base64 -w0 "$f" >"$f.b64"; done
printf '%s' "$PASS" >passphrase
printf '%s' "$AGENT_ID" >agent.id
printf '%s' "$AGENT2_ID" >agent2.id
rm -f ./*.csr
