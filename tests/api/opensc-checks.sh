# Shell helpers of the tests that check with OpenSC what the library wrote to the simulated Varesk card (sourced,
# not run, after varesk_work of host-checks.sh and with the test's run() defined): OpenSC with its default driver
# and no file cache on vpcd's first reader, as a second reader of the card.
printf 'app default {\n  enable_default_driver = true;\n}\n' >"$work/opensc.conf"
p15() { OPENSC_CONF="$work/opensc.conf" timeout 60 pkcs15-tool --no-cache --reader 0 "$@" 2>&1; }
# ids KIND: the IDs of the card's objects of a kind (keys, public-keys, certificates), as OpenSC lists them.
ids() { p15 --list-"$1" | sed -n 's/^[[:space:]]*ID[[:space:]]*: *//p' | sort; }
# snapshot NAME: what OpenSC and a new process of the library see of the card, in NAME.keys, NAME.public-keys,
# NAME.certificates, NAME.cmapfile and NAME.mscp.
snapshot() {
  local kind
  for kind in keys public-keys certificates; do p15 --list-"$kind" >"$1.$kind"; done
  run cat mscp/cmapfile | sed -n 's/^mscp\/cmapfile ([0-9]* bytes): //p' >"$1.cmapfile"
  run ls mscp >"$1.mscp"
}
# directories_whole LABEL [DIR]: every directory file of the application, read by OpenSC's explorer, must be whole
# DER for openssl; a file that is not shows its first bytes and what openssl says of it. With DIR, openssl's reading
# of each file stays there as FILE.txt.
directories_whole() {
  local file script=$'cd 5015\n' parsed
  for file in 5031 4401 4402 4403 4404 4405; do script+="get $file $work/dir-$file.der"$'\n'; done
  OPENSC_CONF="$work/opensc.conf" opensc-explorer --reader 0 <<<"$script" >explorer.txt 2>&1 || true
  [[ -z "${2:-}" ]] || mkdir -p "$2"
  for file in 5031 4401 4402 4403 4404 4405; do
    [[ -s "$work/dir-$file.der" ]] || { cat explorer.txt; fail "$1: OpenSC read no directory file $file"; }
    parsed="${2:+$2/$file.txt}"
    openssl asn1parse -inform DER -in "$work/dir-$file.der" >"${parsed:-asn1.txt}" 2>&1 ||
      { od -An -tx1 "$work/dir-$file.der" | head -40; cat "${parsed:-asn1.txt}"; fail "$1: directory file $file is not whole DER"; }
    rm -f "$work/dir-$file.der"
  done
}
# dump FILE LABEL: OpenSC's dump of the card into FILE; it must read every directory without an error.
dump() {
  p15 --dump >"$1" || { cat "$1"; fail "$2: pkcs15-tool --dump failed"; }
  if grep -Eiq 'error|failed|invalid' "$1"; then cat "$1"; fail "$2: OpenSC reports an error reading the card"; fi
}
