#!/usr/bin/env bash
# No block the library frees holds a secret in the clear. Each host process runs with a preloaded scan of every
# block it frees (tests/freescan): acquisitions with PACE by CAN, by PIN and by MRZ, PIN verification, a PIN
# change and back, a session PIN issued and presented, a signature, an unblock with the PUK and the
# administrator's challenge and response. The card is simulated in another process over real PC/SC, so its own
# copies of the secrets are not in the scanned process. The scan looks for each secret as ASCII and UTF-16 and,
# for the PACE passwords, for the MRZ key seed, its SHA-1 and the password key K_pi derived from it; a block
# counts when a function of the library is on the stack that frees it. The card writes down the nonce, the shared
# secret and the session keys of each PACE run as it derives them, and the scan looks for those too.
# Usage: varesk_freed_secrets_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK   (TESSEL_UI_HELPER: the helper
#   program, TESSEL_FREED_SECRET_SCAN: the scan library; inside tests/pcsc/run-with-pcscd.sh)
set -euo pipefail
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
source "$(dirname "$0")/host-checks.sh"
own_keyring "$@"
scan="${TESSEL_FREED_SECRET_SCAN:?the scan library}"
[[ -x "${TESSEL_UI_HELPER:-}" ]] || { echo "TESSEL_UI_HELPER names no helper program"; exit 1; }
work="$(mktemp -d)"
sim=""; helper_pid=""
stop() { if [[ -n "$1" ]]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi; }
trap 'stop "$sim"; stop "$helper_pid"; rm -rf "$work"' EXIT
cd "$work"
mkdir -m 700 run
export XDG_RUNTIME_DIR="$work/run"

# The secrets, none a part of another or of the card's other data (its serial number is 0123456789ABCDEF).
can=573920; pin=739145; new_pin=862053; pace_pin=284617; puk=58206431
admin=9A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F6071
# ICAO 9303's TD1 specimen: the MRZ of an identity card as the helper program types it, one run of 90.
mrz="I<UTOD231458907<<<<<<<<<<<<<<<7408122F1204159UTO<<<<<<<<<<<6ERIKSSON<<ANNA<MARIA<<<<<<<<<<"

bash "$make_varesk" "$work/card" "$can" --pace-required --admin-key "$admin" >/dev/null
python3 - "$work/card/scenario.json" "$work/commands.log" "$pin" "$puk" "$pace_pin" "$mrz" "$work/run-secrets.txt" <<'PY'
import json, sys
path, log, pin, puk, pace_pin, mrz, run_secrets = sys.argv[1:]
scenario = json.load(open(path))
padded = lambda text: (text.encode().hex().upper() + "FF" * 8)[:16]
for p in scenario["pins"]:
    if p["ref"] == "81": p["value"] = padded(pin)
    if p["ref"] == "82": p["value"] = padded(puk)
# The card writes down the nonce, the shared secret and the session keys of each run it completes.
scenario["pace"].update({"pin": pace_pin, "mrz": mrz, "secretsLog": run_secrets})
scenario["commandLog"] = log
json.dump(scenario, open(path, "w"))
PY

# What the scan looks for: each secret as ASCII and UTF-16; for the PACE passwords also K_pi (the first 16 bytes
# of SHA-1 of the password, or of the MRZ's SHA-1 key, and 00000003: TR-03110 A.2.3, AES-128), and for the MRZ
# its lines, its key seed and the seed's SHA-1.
python3 - "$can" "$pin" "$new_pin" "$pace_pin" "$puk" "$admin" "$mrz" >secrets.txt <<'PY'
import hashlib, sys
can, pin, new_pin, pace_pin, puk, admin, mrz = sys.argv[1:]
def line(label, data): print(label, data.hex())
def text(label, t):
    line(label, t.encode()); line(label + "-utf16", t.encode("utf-16-le"))
def k_pi(label, k): line(label + "-kpi", hashlib.sha1(k + b"\0\0\0\3").digest()[:16])
for label, t in (("can", can), ("pin", pin), ("new-pin", new_pin), ("pace-pin", pace_pin), ("puk", puk)):
    text(label, t)
for label, t in (("can", can), ("pace-pin", pace_pin)):
    k_pi(label, t.encode())
line("admin-key", bytes.fromhex(admin))
for i in range(3):
    text("mrz-line%d" % (i + 1), mrz[30 * i:30 * i + 30])
seed = mrz[5:15] + mrz[30:37] + mrz[38:45]
assert seed == "D23145890774081221204159"
text("mrz-key-seed", seed)
line("mrz-sha1", hashlib.sha1(seed.encode()).digest())
k_pi("mrz", hashlib.sha1(seed.encode()).digest())
PY

# The helper program answers only from the library's own folder: both in one (the library linked where it can be).
mkdir lib
ln "$library" lib/ 2>/dev/null || cp "$library" lib/
cp "$TESSEL_UI_HELPER" lib/tessel-ui-helper
library="$work/lib/$(basename "$library")"
# settings KIND [VALUE...]: the registry store for PACE of that kind, with any further values under the policy
# key. Each password comes from the helper program, as a user types it, and is kept in the credential cache for
# the next processes (a CAN kept in the settings is not looked for: the registry store holds it as plain text).
settings() {
  local kind="$1"; shift
  local card_values=('"EnableForceSM"=dword:00000001' '"EnableCache"=dword:00000001' '"EnableCredentialSMCache"=dword:00000001'
    "\"PaceCredential\"=\"$kind\"")
  printf '%s\r\n' REGEDIT4 '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Corvane\Tessel]' '"DefaultCANValue"=""' \
    '"LogLevel"=dword:00000006' "\"LogPath\"=\"$work/logs\"" "$@" \
    '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\Varesk eID Device]' \
    "${card_values[@]}" >settings.reg
}
mkdir logs
export TESSEL_REGISTRY_FILE="$work/settings.reg"
# helper ANSWER: the helper program answers the next request with ANSWER.
helper() {
  stop "$helper_pid"
  echo "$1" | lib/tessel-ui-helper --once --answer-stdin >helper.out 2>&1 &
  helper_pid=$!
  local _
  for _ in $(seq 1 100); do grep -q ready helper.out && return 0; sleep 0.05; done
  echo "the helper program did not start"; cat helper.out; exit 1
}
reader="Virtual PCD 00 00"
# A fresh insertion for each kind of PACE, so that no process takes over a session another kind opened.
insert() {
  card_out
  card_in "$cardsim" "$work/card/scenario.json" "$work/cardsim.log" || { cat cardsim.log; echo "no card"; exit 1; }
}
# scanned COMMAND...: the host program with the scan preloaded into its process (and into no other).
scanned() {
  env LD_PRELOAD="$scan" TESSEL_SCAN_SECRETS="$work/secrets.txt" TESSEL_SCAN_LATE_SECRETS="$work/run-secrets.txt" \
    TESSEL_SCAN_REPORT="$work/report.txt" TESSEL_SCAN_MODULE="$(basename "$library")" timeout 120 "$host" --library "$library" --reader "$reader" "$@"
}
# mse_count REFERENCE: the MSE:Set AT for PACE with that password reference the card has received.
mse_count() { grep -c "^0022C1A4..800A04007F0007020204020283010$1" commands.log || true; }

# The scan itself: the host's own copy of the library's path, freed unwiped at its exit, is found when every
# frame counts (the C library's start of the program is below all of them).
printf 'path %s\n' "$(printf '%s' "$library" | tail -c 60 | od -An -v -tx1 | tr -d ' \n')" >control.txt
env LD_PRELOAD="$scan" TESSEL_SCAN_SECRETS="$work/control.txt" TESSEL_SCAN_REPORT="$work/control-report.txt" \
  TESSEL_SCAN_MODULE=libc.so "$host" --library "$library" banner >/dev/null
grep -q 'holds path' control-report.txt 2>/dev/null || { echo "the scan saw no freed block at all"; exit 1; }

echo "a document to sign" >doc.txt
openssl x509 -in card/rsa.crt -pubkey -noout >rsa.pub
openssl dgst -sha256 -binary doc.txt >doc.sha256

# PACE by CAN: PIN verification, a change and back, a session PIN, a signature, an unblock with the PUK and the
# administrator.
settings CAN
insert
helper "$can"
scanned verify 1 --pin "$pin" | grep -q 'PIN 1 verified'
scanned change 1 --pin "$pin" --new-pin "$new_pin" | grep -q 'PIN 1 changed'
scanned change 1 --pin "$new_pin" --new-pin "$pin" | grep -q 'PIN 1 changed'
settings CAN '"PinAuthenticationMode"=dword:00000002'
scanned session-pin 1 --pin "$pin" >session.txt || { cat session.txt; exit 1; }
grep -q -x 'as issued: session PIN accepted' session.txt || { cat session.txt; exit 1; }
settings CAN
scanned sign 0 doc.txt --pin "$pin" --out rsa.sig
openssl pkeyutl -verify -pubin -inkey rsa.pub -in doc.sha256 -sigfile rsa.sig -pkeyopt digest:sha256 >/dev/null
scanned unblock 1 --puk "$puk" --by 3 --new-pin "$pin" | grep -q 'PIN 1 unblocked'
scanned verify admin --admin-key "$admin" | grep -q 'administrator authenticated'
[[ $(mse_count 2) -ge 1 ]] || { echo "no PACE by CAN"; exit 1; }

# PACE by PIN and by MRZ, each with a signature.
for kind in PIN MRZ; do
  settings "$kind"
  insert
  if [[ $kind == PIN ]]; then helper "$pace_pin"; ref=3; else helper "$mrz"; ref=1; fi
  scanned sign 0 doc.txt --pin "$pin" --out rsa.sig
  openssl pkeyutl -verify -pubin -inkey rsa.pub -in doc.sha256 -sigfile rsa.sig -pkeyopt digest:sha256 >/dev/null
  [[ $(mse_count "$ref") -ge 1 ]] || { echo "no PACE by $kind"; tail -n 20 commands.log; exit 1; }
done

# Each kind of PACE ran at least once to its end, so its nonce, shared secret and session keys were looked for.
(( $(grep -c '^pace-session-enc-key ' run-secrets.txt || true) >= 3 )) || { echo "the card wrote down too few runs"; exit 1; }

if [[ -s report.txt ]]; then
  echo "blocks the library freed with a secret in them (the library's frames named by addr2line):"
  while IFS= read -r line; do
    if [[ $line =~ ^(.*/lib/[^/\(]+)\(\+(0x[0-9a-f]+)\) ]] && command -v addr2line >/dev/null; then
      echo "  $(addr2line -f -C -p -e "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" 2>/dev/null)"
    elif [[ $line != /* ]]; then
      echo "$line"
    fi
  done <report.txt
  exit 1
fi
echo "no freed block held a secret"
