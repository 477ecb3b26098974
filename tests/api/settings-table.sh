# Sourced by the settings table tests (over real PC/SC on Linux, under Wine): each row gives settings, a host
# command and what it must show, on the simulated Varesk card made by settings_make_card. The caller defines
#   settings_apply ITEM...   puts the row's settings in place (card:NAME=N and policy:NAME=N DWORDs under the card's
#                            key and the first policy key, policy:NAME="TEXT" a text, file:NAME=TEXT a property of
#                            the configuration file; no item: none of them)
#   settings_host ARGS...    runs the host program on the card, standard output into out.txt and standard error into
#                            err.txt of the current folder, and returns its status
# and sets command_log (the card's command log, one command in hex a line) and log_dir (the library's log folder).
# Every row also has EnableCache 0 under the card's key unless it names EnableCache, so that each host run reads
# the card anew and a setting is not hidden by what an earlier run cached.

# The card's user PIN (PIN 1), its administrator key (PIN 2), PUK (PIN 3) and signature PIN (PIN 4).
settings_admin_key=0102030405060708090a0b0c0d0e0f101112131415161718

# settings_make_card MAKE_VARESK DIR: the card in DIR/card; DIR/card/logged.json is its scenario with every command
# the card receives written to DIR/commands.log. Its RSA certificate allows non-repudiation; its EC certificate key
# agreement and smart-card logon.
settings_make_card() {
  bash "$1" "$2/card" 123456 --admin-key "$settings_admin_key" \
    --extension 'rsa:keyUsage=critical,digitalSignature,nonRepudiation' \
    --extension 'ec:keyUsage=digitalSignature,keyAgreement' \
    --extension 'ec:extendedKeyUsage=clientAuth,1.3.6.1.4.1.311.20.2.2' >/dev/null
  python3 - "$2/card/scenario.json" "$2/card/logged.json" "$2/commands.log" <<'PY'
import json, sys
scenario = json.load(open(sys.argv[1]))
scenario["commandLog"] = sys.argv[3]
json.dump(scenario, open(sys.argv[2], "w"))
PY
}

# The rows: WHERE | SETTINGS | COMMAND | CHECKS. WHERE is "both" (also under Wine) or "linux". CHECKS, joined by
# " && ": out LINE (a line of standard output), noline LINE, succeeds, fails TEXT (the command fails, TEXT in
# standard error), sent A;B;... (commands sent one after the other, each given by the start of its hex), notsent A;B;...,
# log TEXT (in the library's log of the run), default NN (the default container of cmapfile), name NN TEXT (the
# name of container NN begins with TEXT).
settings_rows() {
  cat <<'ROWS'
# The RSA minimum below 2048 raised to 2048, in "Key Sizes" and in CardQueryKeySizes (the overview): the card's key,
# else the file. EC sizes stay.
both  |                                                  | property "Key Sizes" 1 | out minimum 1024, default 2048, maximum 4096, increment 1024
both  | card:DisableDeprecatedCryptographicAlgorithms=1  | property "Key Sizes" 1 | out minimum 2048, default 2048, maximum 4096, increment 1024
both  | file:DisableDeprecatedCryptographicAlgorithms=TRUE | overview | out key sizes RSA signature     2048 to 4096 bits, default 2048 && out key sizes ECDSA P-256       256 to 256 bits, default 256
linux | card:DisableDeprecatedCryptographicAlgorithms=0 file:DisableDeprecatedCryptographicAlgorithms=TRUE | property "Key Sizes" 2 | out minimum 1024, default 2048, maximum 4096, increment 1024
# The application selected before each password verification: the policy, else the file; the card's key is not a
# place of this setting.
both  |                                          | verify 1 --pin 123456 | out PIN 1 verified, then deauthenticated && notsent 00A4040C10A000000077;00200081
both  | policy:ForceSelectAppletBeforeVerify=1   | verify 1 --pin 123456 | sent 00A4040C10A000000077;00200081
linux | file:ForceSelectAppletBeforeVerify=TRUE  | verify 4 --pin 654321 | sent 00A4040C10A000000077;00200085
linux | policy:ForceSelectAppletBeforeVerify=0 file:ForceSelectAppletBeforeVerify=TRUE | verify 1 --pin 123456 | notsent 00A4040C10A000000077;00200081
linux | card:ForceSelectAppletBeforeVerify=1     | verify 1 --pin 123456 | notsent 00A4040C10A000000077;00200081
# A change with a wrong current PIN reports the card's count, by PIN id and by role; the PIN is then verified, which
# gives it its three tries back.
both  |                       | change 1 --pin 000000 --new-pin 975318 | fails wrong PIN, 2 tries left
linux |                       | change 1 --by-role --pin 000000 --new-pin 975318 | fails wrong PIN, 1 tries left
both  |                       | verify 1 --pin 123456 | out PIN 1 verified, then deauthenticated
# PIN records: the PUK (PIN 3), which protects the user PIN and the signature PIN on the card, unblocks them; the
# cache policy follows PinTimeout; PIN 0 is refused in certification mode.
both  |                       | property "PIN Information" 1 | out type 0, purpose 0, change 0x02, unblock 0x08, cache 0 0
both  |                       | property "PIN Information" 4 | out type 0, purpose 3, change 0x10, unblock 0x08, cache 3 0
linux |                       | property "PIN Information" 3 | out type 0, purpose 6, change 0x08, unblock 0x00, cache 2 0
both  | card:PinTimeout=300   | property "PIN Information" 1 | out type 0, purpose 0, change 0x02, unblock 0x08, cache 1 300
linux |                       | property "PIN Information" 0 | out type 3, purpose 0, change 0x00, unblock 0x00, cache 2 0
linux | card:CertificationMode=1 | property "PIN Information" 0 | fails SCARD_E_INVALID_PARAMETER
# The PIN policy refuses a PIN before the card sees it: bit 1 digits only, bit 0 the card's length (4 to 8);
# certification mode switches it off.
linux | card:PinPolicy=2      | verify 1 --pin 12a456 | fails SCARD_W_WRONG_CHV && notsent 00200081
linux | card:PinPolicy=1      | verify 1 --pin 123 | fails SCARD_W_WRONG_CHV && notsent 00200081
linux | card:PinPolicy=2 card:CertificationMode=1 | verify 1 --pin 12a456 | fails wrong PIN, 2 tries left && sent 00200081
linux |                       | verify 1 --pin 123456 | out PIN 1 verified, then deauthenticated
# Root certificates: msroots is published unless propagation is turned off (or certification mode is on).
linux |                                      | ls mscp | out mscp/msroots
linux | card:TurnOffRootCertificatePropagation=1 | ls mscp | noline mscp/msroots
linux | card:CertificationMode=1             | ls mscp | noline mscp/msroots
# The host's writes of msroots go to the card's trusted certificates (a store that holds none is refused) unless root
# management is off: then they succeed and nothing is written to the card.
linux |                                      | write mscp/msroots 3000 --pin 123456 | fails SCARD_E_INVALID_PARAMETER
linux | card:DisableMSRootManagement=1       | write mscp/msroots 3000 --pin 123456 | succeeds && notsent 00D6
# "Cache Mode": the card's key, else the file; a file number that does not read whole reads as the reader takes it,
# and the log says so.
both  |                            | property "Cache Mode" | out 3
linux | card:MinidriverCacheMode=1 | property "Cache Mode" | out 1
both  | file:MinidriverCacheMode=2x | property "Cache Mode" | out 2 && log MinidriverCacheMode '2x' is not a whole number; read as 2
linux | file:MinidriverCacheMode=abc | property "Cache Mode" | out 0 && log MinidriverCacheMode 'abc' is not a number; read as 0
linux | file:MinidriverCacheMode=99999999999 | property "Cache Mode" | out 0 && log MinidriverCacheMode '99999999999' is out of range; read as 0
# Session PINs announced with PIN authentication mode 2: the policy, else the file.
linux |                            | property "PIN Strength Verify" 1 | out 1
both  | policy:PinAuthenticationMode=2 | property "PIN Strength Verify" 1 | out 2
linux | file:PinAuthenticationMode=2 | property "PIN Strength Verify" 1 | out 2
linux | card:PinAuthenticationMode=2 | property "PIN Strength Verify" 1 | out 1
# Key specs of the containers: the signature-only EC key is a key-exchange key without the key-type constraint; with
# the certificates' key usage deciding, the RSA key (non-repudiation) signs and the EC key (key agreement) agrees.
both  |                                     | ls mscp | out mscp/kxc00 && out mscp/ksc01
linux | card:DisableKeyTypeConstraint=1     | ls mscp | out mscp/kxc00 && out mscp/kxc01
both  | policy:ForceContainerKeySpecFromCertKeyUsage=1 | ls mscp | out mscp/ksc00 && out mscp/kxc01
linux | file:ForceContainerKeySpecFromCertKeyUsage=TRUE | ls mscp | out mscp/ksc00 && out mscp/kxc01
# The default container: the first, or with UseWinlogonCertificateAsDefaultContainer the one whose certificate is
# made for smart-card logon (the EC key's). The names are the keys' labels with the card's identifier.
linux |                                     | cat mscp/cmapfile | default 00 && name 00 RSA key (
both  | policy:UseWinlogonCertificateAsDefaultContainer=1 | cat mscp/cmapfile | default 01
linux | file:UseWinlogonCertificateAsDefaultContainer=TRUE | cat mscp/cmapfile | default 01
# The contactless probe (GET UID, FF CA) is sent unless the policy or the file turn it off.
linux |                                            | ls | sent FFCA0000
both  | policy:DisableGetUIDForContactlessDetection=1 | ls | notsent FFCA0000
linux | file:DisableGetUIDForContactlessDetection=TRUE | ls | notsent FFCA0000
# Reconnection allowed, as the reader object is told and the log shows.
linux |                            | ls | log Setting CardReconnectAllowed = 0
linux | card:CardReconnectAllowed=1 | ls | log Setting CardReconnectAllowed = 1
# The card's data kept in the session's cache: a second run reads nothing from the card, unless
# CheckCardModification has it look at the card's last-update file (DA7E, else FD02).
linux | card:EnableCache=1                       | ls mscp | sent 00B0
linux | card:EnableCache=1                       | ls mscp | notsent 00B0
linux | card:EnableCache=1                       | ls mscp | notsent 00A4020402DA7E
linux | card:EnableCache=1 card:CheckCardModification=1 | ls mscp | sent 00A4020402DA7E
ROWS
}

# settings_check CHECK: one check of the row just run (its output in out.txt and err.txt, its status in
# $row_status, its commands in $row_commands); prints what is wrong and returns 1.
settings_check() {
  local kind="${1%% *}" arg="${1#* }"
  case "$kind" in
    out) grep -q -F -x -- "$arg" out.txt || { echo "no line '$arg' in:"; cat out.txt err.txt; return 1; } ;;
    noline) ! grep -q -F -x -- "$arg" out.txt || { echo "a line '$arg'"; return 1; } ;;
    succeeds) [[ $row_status -eq 0 ]] || { echo "the command failed:"; cat err.txt; return 1; } ;;
    fails)
      [[ $row_status -ne 0 ]] || { echo "the command did not fail"; return 1; }
      grep -q -F -- "$arg" err.txt || { echo "no '$arg' in:"; cat err.txt; return 1; } ;;
    sent | notsent)
      local found=0
      python3 - "$row_commands" "$arg" <<'PY' && found=1
import sys
lines = open(sys.argv[1]).read().split()
want = sys.argv[2].split(";")
sys.exit(0 if any(all(i + k < len(lines) and lines[i + k].startswith(w) for k, w in enumerate(want))
                  for i in range(len(lines))) else 1)
PY
      if [[ $kind == sent && $found -eq 0 ]]; then echo "the card got no $arg:"; cat "$row_commands"; return 1; fi
      if [[ $kind == notsent && $found -eq 1 ]]; then echo "the card got $arg:"; cat "$row_commands"; return 1; fi ;;
    log)
      # grep reads the files itself: with pipefail, "cat | grep -q" fails whenever grep stops reading early.
      grep -q -a -F -- "$arg" "$log_dir"/*.log 2>/dev/null ||
        { echo "no '$arg' in the log (status $row_status):"; cat err.txt; ls "$log_dir"; return 1; } ;;
    default | name)
      local hex
      hex="$(sed -n 's/^mscp\/cmapfile ([0-9]* bytes): \([0-9A-F]*\)$/\1/p' out.txt)"
      python3 - "$hex" "$kind" "$arg" <<'PY' || { echo "cmapfile: $kind $arg"; cat out.txt; return 1; }
import sys
data = bytes.fromhex(sys.argv[1])
kind, arg = sys.argv[2], sys.argv[3]
# One record of 86 bytes: the name (40 UTF-16 characters), the flags (bit 0 valid, bit 1 default), ...
records = [data[i:i + 86] for i in range(0, len(data) - 85, 86)]
if kind == "default":
    defaults = ["%02X" % i for i, r in enumerate(records) if r[80] & 1 and r[80] & 2]
    sys.exit(0 if defaults == [arg] else 1)
index, _, prefix = arg.partition(" ")
name = records[int(index, 16)][:80].decode("utf-16-le").split("\0")[0]
sys.exit(0 if name.startswith(prefix) else 1)
PY
      ;;
    *) echo "unknown check $1"; return 1 ;;
  esac
}

# settings_table WHERE: runs the rows for WHERE ("both" only, or "linux" for all); prints each row's result and
# returns 1 when one failed.
settings_table() {
  local where="$1" failed=0 line place items command checks check before rows=0 start=$SECONDS
  while IFS= read -r line; do
    [[ -z "$line" || "$line" == \#* ]] && continue
    IFS='|' read -r place items command checks <<<"$line"
    place="$(echo $place)"
    [[ "$where" == linux || "$place" == both ]] || continue
    read -r -a items <<<"$items"
    [[ " ${items[*]} " == *":EnableCache="* ]] || items+=(card:EnableCache=0)
    settings_apply "${items[@]}"
    rm -f "$log_dir"/*.log
    before=0
    [[ -f "$command_log" ]] && before=$(wc -l <"$command_log")
    row_status=0
    eval "settings_host $command" || row_status=$?
    row_commands="$PWD/row-commands.txt"
    tail -n +"$((before + 1))" "$command_log" >"$row_commands" 2>/dev/null || : >"$row_commands"
    rows=$((rows + 1))
    local ok=1 rest="$checks"
    while [[ -n "$rest" ]]; do
      check="${rest%% && *}"
      [[ "$check" == "$rest" ]] && rest="" || rest="${rest#* && }"
      check="$(sed 's/^ *//; s/ *$//' <<<"$check")"
      settings_check "$check" || ok=0
    done
    if [[ $ok -eq 1 ]]; then
      echo "ok: ${items[*]} | $command"
    else
      echo "FAILED: ${items[*]} | $command |$checks"
      failed=1
    fi
  done < <(settings_rows)
  settings_apply
  echo "$rows rows in $((SECONDS - start)) s"
  return $failed
}
