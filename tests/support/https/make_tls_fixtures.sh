#!/bin/sh
# Makes the TLS fixtures of the loopback test servers into the folder given as $1:
#   ca.pem                 the test CA the client is told to trust
#   leaf.pem/.key          localhost and 127.0.0.1, signed by the test CA
#   rogue_ca.pem           a second CA with the same names as the test CA
#   rogue_leaf.pem/.key    the same names as leaf.pem, signed by the rogue CA
#   wrong_host.pem/.key    signed by the test CA, for a host name nobody dials
set -eu
out=$1
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

make_ca() { # key cert
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
    -subj "/CN=Tavlo Test CA" -keyout "$1" -out "$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

make_leaf() { # ca-key ca-cert san out-base
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$4.key" -out "$tmp/leaf.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$tmp/ext.cnf"
  openssl x509 -req -in "$tmp/leaf.csr" -CA "$2" -CAkey "$1" -CAcreateserial -days 3650 \
    -extfile "$tmp/ext.cnf" -out "$4.pem" 2>/dev/null
}

make_ca "$tmp/ca.key" ca.pem
make_ca "$tmp/rogue_ca.key" rogue_ca.pem
make_leaf "$tmp/ca.key" ca.pem "DNS:localhost,IP:127.0.0.1" leaf
make_leaf "$tmp/rogue_ca.key" rogue_ca.pem "DNS:localhost,IP:127.0.0.1" rogue_leaf
make_leaf "$tmp/ca.key" ca.pem "DNS:wrong.host.invalid" wrong_host
rm -f ca.srl rogue_ca.srl
touch stamp
