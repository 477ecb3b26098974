#!/usr/bin/env bash
# The host program's PIN and key commands with the real library and the simulated Varesk card through real
# PC/SC (pcscd, vpcd): PIN verification from an option and from standard input, a wrong PIN with its tries
# left and its event-log warning, a blocked PIN, change and unblock by PIN id and by role, administrator
# authentication by challenge and response and an unblock by it; session PINs issued and presented in one
# context (as issued, altered, after a card reset, after deauthentication); the card overview with its key
# sizes, containers and PINs; RSA PKCS #1 v1.5
# and PSS and ECDSA signatures verified by openssl pkeyutl against the certificates the card holds; the
# card's decryption of openssl's PKCS #1 v1.5, OAEP and unpadded ciphertexts; ECDH agreement by the card with
# derivations equal to openssl pkeyutl -derive, kdf (TLS1-PRF, SSKDF) and mac (HMAC); and a log at the
# highest level that holds no PIN, no plaintext and no shared secret.
# Usage: varesk_pin_key_over_pcsc.sh HOST LIBRARY CARDSIM MAKE_VARESK
set -euo pipefail
. "$(dirname "$0")/host-checks.sh"
host="$1"; library="$2"; cardsim="$3"; make_varesk="$4"
dir="$(mktemp -d)"
admin=0102030405060708090a0b0c0d0e0f101112131415161718
sim=""
events_pid=""
stop() { [[ -n "$1" ]] && { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }; }
trap 'stop "$sim"; stop "$events_pid"; rm -rf "$dir"' EXIT
cd "$dir"
bash "$make_varesk" "$dir/card" 918273 --ecdh --admin-key "$admin" >/dev/null
"$cardsim" --scenario "$dir/card/scenario.json" >cardsim.log 2>&1 &
sim=$!
log_everything "$dir"
collect_events "$dir/events.sock" "$dir/events.txt"
wait_for_card "$host"
h=("$host" --library "$library" --reader "Virtual PCD 00 00")
# The card's user PIN (PIN 1), its PUK (PIN 3) and the signature PIN of the EC key (PIN 4).
pin=123456; puk=12345678; sigpin=654321

# PIN verification: from the option, from standard input, wrong with the tries left, none given.
"${h[@]}" verify 1 --pin "$pin" | grep -q -x 'PIN 1 verified, then deauthenticated'
echo "$pin" | "${h[@]}" verify user --pin-stdin | grep -q 'PIN 1 verified'
expect_fail "${h[@]}" verify 1 --pin 000000
grep -q 'wrong PIN, 2 tries left' err.txt || { cat err.txt; exit 1; }
grep -q SCARD_W_WRONG_CHV err.txt
grep -q 'Authentication failed. A incorrect PIN 1 was entered' events.txt || { cat events.txt; exit 1; }
"${h[@]}" verify 4 --pin "$sigpin" | grep -q 'PIN 4 verified'
expect_fail "${h[@]}" verify 1 </dev/null
grep -q 'no PIN' err.txt

# Session PINs: none while PINs are verified as they are; with PIN authentication mode 2 in the registry
# store, one context verifies the PIN with the generate flag and then presents the session PIN: accepted as
# issued, refused altered or for another PIN, refused after a reset of the card cleared its security state and
# accepted again once the PIN is verified anew, refused after deauthentication.
expect_fail "${h[@]}" session-pin 1 --pin "$pin"
grep -q 0x80100022 err.txt || { cat err.txt; exit 1; }
printf '%s\r\n' REGEDIT4 '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Corvane\Tessel]' '"LogLevel"=dword:00000006' \
  "\"LogPath\"=\"$dir/logs\"" '"PinAuthenticationMode"=dword:00000002' > "$dir/session.reg"
hs=(env TESSEL_REGISTRY_FILE="$dir/session.reg" "${h[@]}")
"${hs[@]}" session-pin 1 --pin "$pin" > session.txt || { cat session.txt; exit 1; }
diff - session.txt <<'EOF'
session PIN for PIN 1: 60 bytes
as issued: session PIN accepted
altered: session PIN refused (SCARD_W_WRONG_CHV)
another PIN's: session PIN refused (SCARD_W_WRONG_CHV)
after a card reset: session PIN refused (SCARD_W_WRONG_CHV)
verified again: session PIN accepted
after deauthentication: session PIN refused (SCARD_W_WRONG_CHV)
EOF
echo "$sigpin" | "${hs[@]}" session-pin 4 --pin-stdin > session.txt || { cat session.txt; exit 1; }
grep -q -x 'verified again: session PIN accepted' session.txt
expect_fail "${hs[@]}" session-pin 1 --pin 000000
grep -q 'wrong PIN, 2 tries left' err.txt || { cat err.txt; exit 1; }
"${h[@]}" verify 1 --pin "$pin" >/dev/null

# Administrator by challenge and response, by role and by PIN id; a wrong key is refused.
"${h[@]}" verify admin --admin-key "$admin" | grep -q 'administrator authenticated'
expect_fail "${h[@]}" verify admin --admin-key 111111111111111111111111111111111111111111111111
"${h[@]}" verify admin --by-pin-id --admin-key "$admin" | grep -q -x 'administrator authenticated, then deauthenticated'
expect_fail "${h[@]}" verify admin --by-pin-id --admin-key 111111111111111111111111111111111111111111111111

# Overview: key sizes, the three containers with their certificates, the PINs by kind and purpose (session
# PINs offered only with PIN authentication mode 2).
"${h[@]}" overview > overview.txt || { cat overview.txt; exit 1; }
for line in 'key sizes RSA key exchange  1024 to 4096 bits, default 2048' \
            'key sizes ECDSA P-256       256 to 256 bits, default 256' \
            'container 00: RSA key of 2048 bits (key exchange), certificate /CN=Tessel RSA user' \
            'container 01: EC key of 256 bits (signature), certificate /CN=Tessel EC user' \
            'container 02: EC key of 256 bits (key exchange), certificate /CN=Tessel ECDH user' \
            'PIN 1: alphanumeric, authentication, not verified' \
            'PIN 2: challenge-response, administrator, not verified' \
            'PIN 3: alphanumeric, unblock only, not verified' \
            'PIN 4: alphanumeric, non-repudiation, not verified'; do
  grep -q -F -x "$line" overview.txt || { cat overview.txt; echo "no line: $line"; exit 1; }
done
"${hs[@]}" overview > overview.txt || { cat overview.txt; exit 1; }
grep -q -F -x 'PIN 1: alphanumeric, authentication, not verified, session PINs' overview.txt || { cat overview.txt; exit 1; }
grep -q -F -x 'PIN 2: challenge-response, administrator, not verified, session PINs' overview.txt ||
  { cat overview.txt; exit 1; }

# Certificates read from the card; signatures verified by openssl against their keys.
read_card_certificates kxc00:rsa ksc01:ec kxc02:ecdh
check_signatures rsa.pub ec.pub "--pin $pin --key-spec 1" "--pin $pin" "--pin $sigpin --pin-id 4 --key-spec 3"
"${h[@]}" verify 1 --pin "$pin" >/dev/null

# Decryption of openssl's ciphertexts.
printf 'plaintext-secret-0042' > plain.bin
openssl pkeyutl -encrypt -pubin -inkey rsa.pub -in plain.bin -out ct1.bin
"${h[@]}" decrypt 0 ct1.bin --pin "$pin" --out p1.bin
cmp plain.bin p1.bin
for md in sha256 sha1; do
  openssl pkeyutl -encrypt -pubin -inkey rsa.pub -in plain.bin -out "ct-$md.bin" -pkeyopt rsa_padding_mode:oaep \
    -pkeyopt "rsa_oaep_md:$md" -pkeyopt "rsa_mgf1_md:$md"
  "${h[@]}" decrypt 0 "ct-$md.bin" --padding oaep --hash "$md" --pin "$pin" --out "p-$md.bin"
  cmp plain.bin "p-$md.bin"
done
# Without padding: a whole block (a leading zero keeps it below the modulus) comes back whole.
{ printf '\0'; head -c 234 /dev/zero | tr '\0' 'Z'; cat plain.bin; } > block.bin
openssl pkeyutl -encrypt -pubin -inkey rsa.pub -in block.bin -out ct-raw.bin -pkeyopt rsa_padding_mode:none
"${h[@]}" decrypt 0 ct-raw.bin --padding none --pin "$pin" --out p-raw.bin
cmp block.bin p-raw.bin

# Agreement by the card's ECDH key and derivations, equal to openssl's.
check_derivations ecdh.pub "$pin"

# Change by PIN id (the user PIN and the signature PIN), a wrong current PIN, then the user PIN blocked by
# wrong tries and unblocked with the PUK.
"${h[@]}" change 1 --pin "$pin" --new-pin 975318 | grep -q 'PIN 1 changed'
"${h[@]}" verify 1 --pin 975318 >/dev/null
expect_fail "${h[@]}" change 1 --pin 000000 --new-pin 975318
grep -q 'tries left' err.txt
"${h[@]}" change 4 --pin "$sigpin" --new-pin 864209 | grep -q 'PIN 4 changed'
"${h[@]}" verify 4 --pin 864209 >/dev/null
for _ in 1 2 3; do expect_fail "${h[@]}" verify 1 --pin 111111; done
expect_fail "${h[@]}" verify 1 --pin 975318
grep -q SCARD_W_CHV_BLOCKED err.txt || { cat err.txt; exit 1; }
grep -q 'PIN 1 is blocked' events.txt || { cat events.txt; exit 1; }
# The blocked PIN in the overview (the library tells it where session PINs are offered); the others are not.
"${hs[@]}" overview > overview.txt || { cat overview.txt; exit 1; }
grep -q -F -x 'PIN 1: alphanumeric, authentication, not verified, session PINs, blocked' overview.txt ||
  { cat overview.txt; exit 1; }
grep -q -F -x 'PIN 4: alphanumeric, non-repudiation, not verified, session PINs' overview.txt || { cat overview.txt; exit 1; }
"${h[@]}" unblock 1 --puk "$puk" --by 3 --new-pin 246802 | grep -q 'PIN 1 unblocked'
"${h[@]}" verify 1 --pin 246802 >/dev/null
# The same by the user role's functions: verification, change, and an unblock with the PUK.
"${h[@]}" verify user --by-role --pin 246802 | grep -q -x 'user PIN verified, then deauthenticated'
expect_fail "${h[@]}" verify user --by-role --pin 000000
grep -q 'wrong PIN, 2 tries left' err.txt || { cat err.txt; exit 1; }
"${h[@]}" change 1 --by-role --pin 246802 --new-pin 357913 | grep -q 'PIN 1 changed'
"${h[@]}" verify 1 --pin 357913 >/dev/null
for _ in 1 2 3; do expect_fail "${h[@]}" verify user --by-role --pin 111111; done
"${h[@]}" unblock 1 --by-role --puk "$puk" --new-pin 482916 | grep -q 'PIN 1 unblocked'
"${h[@]}" verify user --by-role --pin 482916 >/dev/null
# Blocked again and unblocked by the administrator's answer to a card challenge.
for _ in 1 2 3; do expect_fail "${h[@]}" verify 1 --pin 111111; done
"${h[@]}" unblock 1 --admin-key "$admin" --new-pin 593027 | grep -q 'PIN 1 unblocked'
"${h[@]}" verify 1 --pin 593027 >/dev/null

# The log of the whole run, at the highest level: no PIN, no plaintext.
log_holds_no_secret "$dir" CardSignData 123456 975318 246802 357913 482916 593027 12345678 654321 864209 111111 \
  plaintext-secret-0042 "$z"
echo "varesk PIN and key commands as expected"
