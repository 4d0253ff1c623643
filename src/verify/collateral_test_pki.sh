#!/bin/sh
# A test PKI for the collateral tests, made with the openssl command:
#   collateral_test_pki.sh DIR PCK_LEAF_PEM
# writes into DIR a root CA of the Intel SGX Root CA's name (root.pem), a
# TCB signing certificate (tcb.pem, tcb.key), one of that common name but
# another organisation (tcb_other.pem), CAs of the two PCK CA names
# (platform.pem, processor.pem), and CRLs, each PEM:
#   pck_crl.pem          the Platform CA's, empty
#   pck_crl_leaf.pem     the Platform CA's, listing PCK_LEAF_PEM's serial
#   pck_crl_expired.pem  the Platform CA's, empty, current only in January 2025
#   processor_crl.pem    the Processor CA's, empty
#   root_crl.pem         the root's, empty
#   root_crl_tcb.pem     the root's, listing the TCB signing certificate
#   root_crl_ca.pem      the root's, listing that and the Platform CA
# Certificates are valid from 2020 to 2040, CRLs from 2025-06-01 to
# 2025-08-01, fixed dates so that no test depends on the day it runs.
set -eu
dir=$1
leaf=$2
names="O=Intel Corporation/L=Santa Clara/ST=CA/C=US"

config() {  # config CA_DIR: an openssl ca configuration for that CA
  cat >"$1/ca.cnf" <<CNF
[ca]
default_ca = ca_section
[ca_section]
database = $1/index.txt
new_certs_dir = $1
serial = $1/serial
default_md = sha256
policy = any_name
unique_subject = no
preserve = yes
[any_name]
commonName = supplied
organizationName = optional
localityName = optional
stateOrProvinceName = optional
countryName = optional
[ca_certificate]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[signing_certificate]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
  : >"$1/index.txt"
  echo 1000 >"$1/serial"
}

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# issue CA_DIR NAME EXTENSIONS OUT [-selfsign]: a certificate for OUT.key
issue() {
  key "$4.key"
  openssl req -new -key "$4.key" -subj "/CN=$2/$names" -out "$4.csr"
  openssl ca -batch -config "$1/ca.cnf" -notext -preserveDN -extensions "$3" \
    -startdate 20200101000000Z -enddate 20400101000000Z \
    -keyfile "$1/ca.key" -cert "$1/ca.pem" -in "$4.csr" -out "$4.pem" ${5:+"$5"} 2>/dev/null
}

crl() {  # crl CA_DIR OUT [FROM UNTIL]
  openssl ca -batch -config "$1/ca.cnf" -gencrl -keyfile "$1/ca.key" -cert "$1/ca.pem" \
    -crl_lastupdate "${3:-20250601000000Z}" -crl_nextupdate "${4:-20250801000000Z}" -out "$2" 2>/dev/null
}

mkdir -p "$dir/root" "$dir/platform" "$dir/processor"
config "$dir/root"
key "$dir/root/ca.key"
openssl req -new -key "$dir/root/ca.key" -subj "/CN=Intel SGX Root CA/$names" -out "$dir/root/ca.csr"
# A self-signed root: the CA's own key, its certificate not yet there.
openssl ca -batch -config "$dir/root/ca.cnf" -notext -preserveDN -extensions ca_certificate -selfsign \
  -startdate 20200101000000Z -enddate 20400101000000Z \
  -keyfile "$dir/root/ca.key" -in "$dir/root/ca.csr" -out "$dir/root/ca.pem" 2>/dev/null
cp "$dir/root/ca.pem" "$dir/root.pem"

issue "$dir/root" "Intel SGX TCB Signing" signing_certificate "$dir/tcb" ""
intel=$names
names="O=Another Corporation/L=Santa Clara/ST=CA/C=US"
issue "$dir/root" "Intel SGX TCB Signing" signing_certificate "$dir/tcb_other" ""
names=$intel
for ca in platform:Platform processor:Processor; do
  sub=${ca%%:*}
  issue "$dir/root" "Intel SGX PCK ${ca#*:} CA" ca_certificate "$dir/$sub" ""
  config "$dir/$sub"
  cp "$dir/$sub.key" "$dir/$sub/ca.key"
  cp "$dir/$sub.pem" "$dir/$sub/ca.pem"
done

crl "$dir/root" "$dir/root_crl.pem"
crl "$dir/platform" "$dir/pck_crl.pem"
crl "$dir/platform" "$dir/pck_crl_expired.pem" 20250101000000Z 20250201000000Z
crl "$dir/processor" "$dir/processor_crl.pem"

# A certificate marked revoked in the CA's index, whose lines are: V or R,
# expiry, revocation time, serial, file, subject.
revoke() {  # revoke CA_DIR CERT_PEM
  serial=$(openssl x509 -in "$2" -noout -serial | sed 's/serial=//')
  grep -v "	$serial	" "$1/index.txt" >"$1/index.kept" || true
  mv "$1/index.kept" "$1/index.txt"
  printf 'R\t400101000000Z\t250601000000Z\t%s\tunknown\t/CN=revoked\n' "$serial" >>"$1/index.txt"
}
revoke "$dir/platform" "$leaf"
crl "$dir/platform" "$dir/pck_crl_leaf.pem"
revoke "$dir/root" "$dir/tcb.pem"
crl "$dir/root" "$dir/root_crl_tcb.pem"
revoke "$dir/root" "$dir/platform.pem"
crl "$dir/root" "$dir/root_crl_ca.pem"
