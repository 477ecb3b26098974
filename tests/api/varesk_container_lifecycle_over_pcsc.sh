#!/usr/bin/env bash
# Containers and their certificates on the simulated Varesk card, through the real library and real PC/SC. After
# every step a new process shows the card with the shared cache the earlier processes left and another with the
# cache emptied, and both show the same cmapfile, containers and certificate files; OpenSC's pkcs15-tool lists
# no certificate of a key that is gone, and every directory file is whole DER. Keys are enrolled in new containers
# (openssl verifies each certificate and a signature by each key); a container's key is replaced and another
# container deleted, each taking its certificate along and leaving the other containers at their numbers (those
# after a deleted one move up, as the card numbers its keys); a certificate file written for an index without a
# container is listed, read back and deleted by later processes; indices the card cannot number (255, 20, one
# past a free one) are refused. Once everything created is deleted, the key and certificate directories hold the
# card's own entries.
# Usage: varesk_container_lifecycle_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK
set -euo pipefail
. "$(dirname "$0")/host-checks.sh"
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
# The shared cache is emptied between processes: only in the private namespace's own /dev/shm.
[[ "${TESSEL_PCSC_MODE:-}" == private ]] || { echo "skipped: the shared cache is emptied only in a private namespace"; exit 77; }
varesk_work "varesk container lifecycle over PC/SC"
card_in "$cardsim" "$card/scenario.json" cardsim.log || fail "no card in the reader"
run() { timeout 60 "$host" --library "$library" --reader "Virtual PCD 00 00" "$@"; }
pin=123456
printf 'app default {\n  enable_default_driver = true;\n}\n' >opensc.conf
p15() { OPENSC_CONF="$work/opensc.conf" timeout 60 pkcs15-tool --no-cache --reader 0 "$@" 2>&1; }
# ids KIND: the IDs of the card's objects of a kind (keys, public-keys, certificates), as OpenSC lists them.
ids() { p15 --list-"$1" | sed -n 's/^[[:space:]]*ID[[:space:]]*: *//p' | sort; }

# The keys enrolled in new containers, one container each from 2 on: "KEYSPEC KEYSIZE" (0: the curve's size):
# RSA-2048, ECDSA P-256, P-384 and P-521.
key_specs=("1 2048" "3 0" "4 0" "5 0")

# directories NAME: the application's directory files as OpenSC's explorer reads them, each as NAME-FILE.der;
# each must be whole DER for openssl.
directory_files=(5031 4401 4402 4403 4404 4405)
directories() {
  local file script=$'cd 5015\n'
  for file in "${directory_files[@]}"; do script+="get $file $work/$1-$file.der"$'\n'; done
  OPENSC_CONF="$work/opensc.conf" opensc-explorer --reader 0 <<<"$script" >explorer.txt 2>&1 || true
  for file in "${directory_files[@]}"; do
    [[ -s "$1-$file.der" ]] || { cat explorer.txt; fail "$1: OpenSC read no directory file $file"; }
    openssl asn1parse -inform DER -in "$1-$file.der" >/dev/null || fail "$1: directory file $file is not whole DER"
  done
}
# entries FILE: a directory file's bytes in hex without the zero bytes that pad it.
entries() { od -An -v -tx1 "$1" | tr -d ' \n' | sed -E 's/(00)+$//'; }
# view NAME: what a new process shows: cmapfile, the containers as a provider lists them, the files of mscp.
view() {
  run cat mscp/cmapfile >"$1.cmapfile" || fail "$1: no cmapfile"
  run containers >"$1.containers" || fail "$1: no container list"
  run ls mscp >"$1.mscp" || fail "$1: no file list"
}
# settled WHAT: after a step, a process with the shared cache and one without show the same; OpenSC lists only
# certificates of keys on the card (or the card's own); every directory file is whole. Leaves the views as now.*.
step=0
settled() {
  step=$((step + 1))
  view "s$step-cached"
  rm -f /dev/shm/tessel-shm.*
  view "s$step-fresh"
  for part in cmapfile containers mscp; do
    diff "s$step-cached.$part" "s$step-fresh.$part" >"diff.txt" ||
      { cat diff.txt; fail "$1: the $part differ with the shared cache and without"; }
    cp "s$step-fresh.$part" "now.$part"
  done
  local keys id
  keys="$(ids keys)"
  for id in $(ids certificates); do
    grep -qx "$id" <<<"$keys" || grep -qx "$id" <<<"$own_certificates" ||
      { p15 --list-certificates; fail "$1: OpenSC lists a certificate ($id) of no key on the card"; }
  done
  directories "s$step"
}
# listed NAME: the file mscp/NAME is (not) among the files of mscp now.
listed() { grep -qx "mscp/$1" now.mscp; }
# new_id OLD: the one ID of `ids keys` that OLD (an earlier `ids keys`) lacks.
new_id() {
  local added
  added="$(comm -13 <(echo "$1") <(ids keys))"
  [[ $(wc -w <<<"$added") -eq 1 ]] || fail "not one new key on the card: '$added'"
  echo "$added"
}
# gone ID WHAT: OpenSC lists no key, public key or certificate of ID.
gone() {
  local kind
  for kind in keys public-keys certificates; do
    ids "$kind" | grep -qx "$1" && { p15 --list-"$kind"; fail "$2: OpenSC still lists a $kind object $1"; }
  done
  return 0
}
echo "The document the containers' keys sign" >doc.txt
openssl dgst -sha256 -binary doc.txt >doc.sha256
# signs CONTAINER KEYSPEC PUBKEY: the container's key signs, and openssl accepts it with the public key.
signs() {
  rm -f sig.bin
  run sign "$1" doc.txt --key-spec "$2" --pin "$pin" --out sig.bin || fail "container $1 did not sign"
  openssl pkeyutl -verify -pubin -inkey "$3" -in doc.sha256 -sigfile sig.bin -pkeyopt digest:sha256 >/dev/null ||
    fail "openssl does not accept the signature of container $1"
}
# blob CONTAINER OUT: the container's public key blob, from a new process.
blob() { run container-info "$1" --out "$2" >/dev/null 2>&1 || fail "no public key of container $1"; }

# The card as made: containers 0 (RSA, a1) and 1 (EC, a2), the CA's certificate c0.
own_certificates="$(ids certificates)"
[[ "$(ids keys | tr '\n' ' ')" == "a1 a2 " ]] || { ids keys; fail "OpenSC finds other private keys on a fresh card"; }
settled "the card as made"
for part in cmapfile containers mscp; do cp "now.$part" "before.$part"; done
p15 --dump >before.dump
cp s1-4402.der before-4402.der; cp s1-4403.der before-4403.der; cp s1-4404.der before-4404.der

# Enrolment: each key generated in the next container, certified by the card's CA, its certificate written and
# read back; openssl verifies the certificate from a new process and a signature of the key with it.
declare -A key_of=() spec_of=()
index=2
for row in "${key_specs[@]}"; do
  read -r spec size <<<"$row"
  args=(--key-spec "$spec")
  [[ "$size" != 0 ]] && args+=(--key-size "$size")
  if [[ "$spec" == 1 ]]; then file="$(printf 'kxc%02x' "$index")"; else file="$(printf 'ksc%02x' "$index")"; fi
  keys="$(ids keys)"
  run enroll "$index" "${args[@]}" --ca-cert "$card/ca.crt" --ca-key "$card/ca.pem" --subject "Container $index" \
    --pin "$pin" --out "c$index.pem" 2>enroll.txt || { cat enroll.txt; fail "container $index not enrolled"; }
  grep -q "written to mscp/$file" enroll.txt || { cat enroll.txt; fail "container $index's certificate file"; }
  key_of[$index]="$(new_id "$keys")"
  spec_of[$index]="$spec"
  settled "container $index enrolled"
  listed "$file" || { cat now.mscp; fail "mscp/$file is not listed"; }
  run cat "mscp/$file" | sed -n '/BEGIN CERT/,/END CERT/p' >"read-$file.pem"
  cmp -s <(openssl x509 -in "read-$file.pem" -outform DER) <(openssl x509 -in "c$index.pem" -outform DER) ||
    fail "mscp/$file holds another certificate"
  openssl verify -CAfile "$card/ca.crt" "read-$file.pem" >/dev/null || fail "openssl does not verify mscp/$file"
  openssl x509 -in "read-$file.pem" -noout -pubkey >"pub$index.pem"
  signs "$index" "$spec" "pub$index.pem"
  index=$((index + 1))
done
last=$((index - 1))

# A new key over container 2: the old key's certificate leaves the card with it, mscp/kxc02 with the process that
# shows it, and the other containers keep their numbers (container 3 signs as its certificate says).
old="${key_of[2]}"
keys="$(ids keys)"
run generate 2 --key-spec 1 --key-size 2048 --pin "$pin" >/dev/null || fail "container 2 not replaced"
key_of[2]="$(comm -13 <(echo "$keys") <(ids keys))"
settled "container 2 replaced"
gone "$old" "container 2 replaced"
listed kxc02 && { cat now.mscp; fail "the replaced key's certificate file is still listed"; }
expect_fail run cat mscp/kxc02
grep -q SCARD_E_FILE_NOT_FOUND err.txt || { cat err.txt; fail "the replaced key's certificate file reads"; }
blob 2 new2.blob
[[ "$(run overview | grep -c '^container ')" -ge $((last + 1)) ]] || fail "a container went with the replacement"
signs 3 "${spec_of[3]}" pub3.pem

# One key more after the last, without a certificate, to watch it move up.
keys="$(ids keys)"
tail_index=$((last + 1))
run generate "$tail_index" --key-spec 1 --key-size 2048 --pin "$pin" >/dev/null || fail "no key generated after the last"
key_of[$tail_index]="$(new_id "$keys")"
spec_of[$tail_index]=1
settled "a key after the last"
blob "$tail_index" tail.blob

# Container 3 deleted, in the middle: its key and certificate leave the card, and every process numbers the
# containers after it one less (the key after the last shows its blob there, container 2 keeps its own).
run delete 3 --pin "$pin" >/dev/null || fail "container 3 not deleted"
settled "container 3 deleted"
gone "${key_of[3]}" "container 3 deleted"
blob $((tail_index - 1)) moved.blob
cmp -s tail.blob moved.blob || fail "the key after the last is not one place up"
blob 2 still2.blob
cmp -s new2.blob still2.blob || fail "container 2 changed with the deletion of container 3"
if run container-info "$tail_index" >/dev/null 2>&1; then fail "a container is still numbered $tail_index"; fi
count=$tail_index   # containers 0 to tail_index - 1

# A certificate file for an index without a container (7): written in one process, listed, read back and deleted
# by later ones; OpenSC finds it by its label meanwhile, and not after.
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout loose.key -subj "/CN=Loose" \
  -days 30 -outform DER -out loose.der 2>/dev/null
run write mscp/kxc07 "$(od -An -v -tx1 loose.der | tr -d ' \n')" --create --pin "$pin" ||
  fail "mscp/kxc07 not written"
settled "a certificate file without a container"
listed kxc07 || { cat now.mscp; fail "mscp/kxc07 is not listed by a new process"; }
p15 --list-certificates | grep -q 'X.509 Certificate \[kxc07\]' || fail "OpenSC does not list mscp/kxc07"
run cat mscp/kxc07 | sed -n '/BEGIN CERT/,/END CERT/p' | openssl x509 -outform DER >read-kxc07.der ||
  fail "a new process does not read mscp/kxc07"
cmp -s loose.der read-kxc07.der || fail "mscp/kxc07 reads back as another certificate"
run rm mscp/kxc07 --pin "$pin" || fail "a new process does not delete mscp/kxc07"
settled "the certificate file without a container deleted"
listed kxc07 && { cat now.mscp; fail "mscp/kxc07 is still listed"; }
p15 --list-certificates | grep -q '\[kxc07\]' && fail "OpenSC still lists mscp/kxc07"

# Indices cmapfile cannot show, and one past the next free one, are refused and leave the card as it was.
keys="$(ids keys)"
for index in 255 20 $((count + 1)); do
  expect_fail run generate "$index" --key-spec 1 --key-size 2048 --pin "$pin"
  grep -q SCARD_E_INVALID_PARAMETER err.txt || { cat err.txt; fail "container $index: another failure"; }
  expect_fail run generate "$index" --key-spec 3 --pin "$pin"
  grep -q SCARD_E_INVALID_PARAMETER err.txt || { cat err.txt; fail "EC container $index: another failure"; }
done
[[ "$(ids keys)" == "$keys" ]] || fail "a refused container left a key on the card"
settled "refused indices"

# Everything created deleted, the last first; then one past the free container 2 is refused, and container 2
# itself is made and deleted.
for ((index = count - 1; index >= 2; index--)); do
  run delete "$index" --pin "$pin" >/dev/null || fail "container $index not deleted"
done
settled "the created containers deleted"
expect_fail run generate 3 --key-spec 1 --key-size 2048 --pin "$pin"
grep -q SCARD_E_INVALID_PARAMETER err.txt || { cat err.txt; fail "container 3 with 2 free: another failure"; }
keys="$(ids keys)"
run generate 2 --key-spec 3 --pin "$pin" >/dev/null || fail "container 2 not made"
settled "container 2 made"
grep -q '^container 02: ' now.containers || { cat now.containers; fail "the new key is not container 2"; }
run delete 2 --pin "$pin" >/dev/null || fail "container 2 not deleted"
settled "the last container deleted"

# The card as before: the same containers and files for the library, the same objects for OpenSC, and the key and
# certificate directories with the card's own entries.
for part in cmapfile containers mscp; do
  diff "before.$part" "now.$part" >diff.txt || { cat diff.txt; fail "the $part differ from the card as made"; }
done
p15 --dump >after.dump
diff before.dump after.dump >diff.txt || { cat diff.txt; fail "OpenSC's dump differs from the card as made"; }
for file in 4402 4403 4404; do
  [[ "$(entries "before-$file.der")" == "$(entries "s$step-$file.der")" ]] ||
    fail "directory file $file holds other entries than the card as made"
done
echo "varesk container lifecycle over PC/SC as expected"
