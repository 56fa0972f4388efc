#!/usr/bin/env bash
# Seeds of the certificate target, made with openssl: a CA and a server
# certificate (RSA and EC keys), each file form the loaders read: DER, PEM
# with the chain and a key (plain and encrypted under "fuzz"), the Netscape
# certificate sequence, PKCS#7 signed data, PKCS#12 with and without the
# chain. Byte 0 of each seed is the target's flags (see
# fuzz/certificate_fuzz.cpp): the reader and the encoding.
#
#   fuzz/seeds/make_certificate_seeds.sh [corpus folder]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$src/fuzz/corpus}/certificate
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -subj "/CN=Fuzz CA/O=Vigilox test" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=gw.example.org" 2>/dev/null
printf 'subjectAltName=DNS:gw.example.org,IP:192.0.2.1\nbasicConstraints=CA:FALSE\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 825 -extfile ext.cnf 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ec.key -out ec.pem -days 365 \
  -subj "/CN=ec.example.org/O=Vigilox test/OU=Gateway certificates for the fuzz seeds" 2>/dev/null
openssl pkey -in server.key -aes256 -passout pass:fuzz -out server-enc.key
openssl x509 -in server.pem -outform DER -out server.der
openssl crl2pkcs7 -nocrl -certfile server.pem -certfile ca.pem -outform DER -out chain.p7b
openssl crl2pkcs7 -nocrl -certfile server.pem -certfile ca.pem -out chain-pem.p7b
cat server.pem ca.pem > both.pem
openssl nseq -toseq -in both.pem -out chain.nseq
openssl pkcs12 -export -in server.pem -inkey server.key -certfile ca.pem -name "gw" -passout pass:fuzz -out chain.p12
openssl pkcs12 -export -in ec.pem -inkey ec.key -passout pass:fuzz -out ec.p12
openssl pkcs12 -export -nokeys -in server.pem -passout pass:fuzz -out nokey.p12

# flags: 0 DER, 1 PEM, 2 Netscape sequence, 3 PKCS#12, 4 PKCS#7; +8 the
# PKCS#12 listing; +16 the single certificate and key loaders.
seed() {  # name flags files...
  local name=$1 flags=$2
  shift 2
  { printf "\\x$(printf %02x "$flags")"; cat "$@"; } > "$out/$name"
}
seed der_server 0 server.der
seed pem_chain_key 1 server.pem ca.pem server.key
seed pem_key_first_encrypted 1 server-enc.key server.pem ca.pem
seed pem_ec 1 ec.pem ec.key
seed pem_wrong_key 1 server.pem ca.key
seed netscape_sequence 2 chain.nseq
seed pkcs12_chain 3 chain.p12
seed pkcs12_ec 3 ec.p12
seed pkcs12_no_key 3 nokey.p12
seed pkcs7_der 4 chain.p7b
seed listing_pkcs12_chain 11 chain.p12
seed listing_pkcs12_ec 11 ec.p12
seed loaders_pem_encrypted_key 17 server-enc.key server.pem
seed loaders_der 16 server.der
seed loaders_pkcs12 19 chain.p12
