# Sourced by the settings table tests (over real PC/SC on Linux, under Wine): each row gives settings, a host
# command and what it must show, on the simulated Varesk card made by settings_make_card. The caller defines
#   settings_apply ITEM...   puts the row's settings in place (card:NAME=N and policy:NAME=N DWORDs under the card's
#                            key and the first policy key, policy:NAME="TEXT" a text, file:NAME=TEXT a property of
#                            the configuration file; no item: none of them)
#   settings_host ARGS...    runs the host program on the card, standard output into out.txt and standard error into
#                            err.txt of the current folder, and returns its status
#   settings_keypad KEYS     (for the PIN-pad rows only) the keys the reader's pad is to give
#   settings_helper ANSWER   (for the rows with a helper only) starts the user-interface helper program, which answers
#                            one request with ANSWER; settings_helper_asked then tells whether it was asked (and ends
#                            it when not)
# and sets command_log (the card's command log, one command in hex a line) and log_dir (the library's log folder).
# Every row also has the items of settings_defaults whose keys it does not name: EnableCache 0 under the card's key,
# so that each host run reads the card anew and a setting is not hidden by what an earlier run cached.
settings_defaults=(card:EnableCache=0)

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
# log TEXT (in the library's log of the run), nolog TEXT, default NN (the default container of cmapfile), name NN
# TEXT (the name of container NN begins with TEXT), asked and notasked (whether the helper program of a COMMAND
# that begins with "helper ANSWER;" was asked). The host runs in a folder that holds "sess", a session-key exchange
# folder whose server answer "round2" is not one.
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
# (The row before's values are gone: under Wine they were deleted from the registry.)
both  |                                     | cat mscp/cmapfile | default 00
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
# The log: level and folder from the policy, else the card's key (a level of 0 there falls through); trace lines
# above level 5, and at 3 the file holds no line of the calls.
linux | policy:LogLevel=0 card:LogLevel=6      | ls | log >DllDeferredInit
linux |                                         | ls | nolog >DllDeferredInit && log ===> CardAcquireContext
linux | policy:LogLevel=0 card:LogLevel=3      | ls | nolog ===> CardAcquireContext
# The minidriver files from the virtual file system, or with it off (the card's key, else the file's
# VirtualFileEnabled) from the card's own tree, where the edition emulates no cardapps and files are created on
# the card, which refuses; the card's tree has no "mscp", which the library then shows all the same.
both  |                                   | ls | out cardapps
both  | card:EnableVirtualFileSystem=0    | ls | out cardid && noline cardapps
linux | file:VirtualFileEnabled=FALSE     | ls | out cardid && noline cardapps
linux | card:EnableVirtualFileSystem=1 file:VirtualFileEnabled=FALSE | ls | out cardapps
linux | card:EnableVirtualFileSystem=0    | ls mscp | out mscp/cmapfile && out mscp/kxc00 && out mscp/ksc01
linux | card:EnableVirtualFileSystem=0    | cat mscp/cmapfile | default 00 && name 00 RSA key (
linux |                                   | mkfile newfile --pin 123456 | succeeds && notsent 00E0
linux | card:EnableVirtualFileSystem=0    | mkfile newfile --pin 123456 | fails SCARD_E_UNSUPPORTED_FEATURE
# The session keys of interface version 7: off unless the policy, else the file, names protocol 1 or 2 (the card's
# key is not a place of this setting). With them on, the first round goes to the server.
both  |                                          | session-client sess | fails CardGetSharedKeyHandle (first round) failed: 0x80100022
linux | policy:SessionKeyEstablishmentProtocol=1 | session-client sess | fails CardGetSharedKeyHandle (third round)
linux | file:SessionKeyEstablishmentProtocol=2   | session-client sess | fails CardGetSharedKeyHandle (third round)
linux | card:SessionKeyEstablishmentProtocol=1   | session-client sess | fails CardGetSharedKeyHandle (first round) failed: 0x80100022
linux | policy:SessionKeyEstablishmentProtocol=3 | session-client sess | fails CardGetSharedKeyHandle (first round) failed: 0x80100022
# This edition's card object offers no biometrics: EnableBiometric and SubstitutePinWithBio change no PIN record.
linux | card:EnableBiometric=1 card:SubstitutePinWithBio=1 | property "PIN Information" 1 | out type 0, purpose 0, change 0x02, unblock 0x08, cache 0 0
ROWS
}

# Rows for the PIN-pad reader of the private pcscd (tools/pinpad-ifd), its card the same simulated card: WHERE is
# "pad"; a COMMAND that begins with "keypad KEYS;" first gives the pad the keys a user types there. The prompts'
# task dialogs and message boxes are seen in the log, which names what each showed.
settings_pad_rows() {
  cat <<'ROWS'
# The user PIN is entered on the reader's pad (an external PIN) only with EnablePinPad.
pad |                         | property "PIN Information" 1 | out type 0, purpose 0, change 0x02, unblock 0x08, cache 0 0
pad | card:EnablePinPad=1     | property "PIN Information" 1 | out type 1, purpose 0, change 0x02, unblock 0x08, cache 0 0
pad | file:EnablePinPad=TRUE  | property "PIN Information" 1 | out type 1, purpose 0, change 0x02, unblock 0x08, cache 0 0
# After a change on the pad the new PIN is verified there once more (VERIFY with the new PIN from the pad), unless
# PinPadReauthenticationAfterChangePin is 0.
pad | card:EnablePinPad=1     | keypad 123456,246810,246810,246810; change 1 --pin-pad | out PIN 1 changed on the PIN pad && sent 0024008110 && sent 0020008108323436383130FFFF
pad | card:EnablePinPad=1 card:PinPadReauthenticationAfterChangePin=0 | keypad 246810,123456,123456; change 1 --pin-pad | out PIN 1 changed on the PIN pad && sent 0024008110 && notsent 0020008108313233343536FFFF
pad |                         | verify 1 --pin 123456 | out PIN 1 verified, then deauthenticated
# The dialog and, after a wrong PIN, the box with the tries, in the language of the card's key (else the file) and
# with the PIN named by CredentialDisplayMode: by its purpose (1, the default), by the edition's names (2, with a
# wrong-PIN text of their own), by the card's label (any other value; "abc" in the file reads as 0).
pad | card:EnablePinPad=1     | keypad 999999,123456; verify 1 --pin-pad | out PIN 1 verified on the PIN pad && log PinPadPrompt: task dialog "PINPad Authentication": Enter your PIN on the PINPad && log PinPadPrompt: message box "Authentication failed": A wrong PIN was presented to the card: 2 retries left
pad | card:EnablePinPad=1 card:CredentialDisplayMode=2 | keypad 999999,123456; verify 1 --pin-pad | log PinPadPrompt: task dialog "PINPad Authentication": Enter your PIN1 on the PINPad && log PinPadPrompt: message box "Authentication failed": The PIN you entered is invalid. Retries left: 2
pad | card:EnablePinPad=1 file:CredentialDisplayMode=abc | keypad 123456; verify 1 --pin-pad | log PinPadPrompt: task dialog "PINPad Authentication": Enter your User PIN on the PINPad && log CredentialDisplayMode 'abc' is not a number; read as 0
pad | card:EnablePinPad=1 card:Language="FR_FR" | keypad 123456; verify 1 --pin-pad | log PinPadPrompt: task dialog "Authentification sur le clavier": Saisissez votre PIN sur le clavier du lecteur
pad | card:EnablePinPad=1 file:Language=de_de | keypad 123456; verify 1 --pin-pad | log PinPadPrompt: task dialog "PIN-Pad-Authentifizierung": Geben Sie Ihre PIN am PIN-Pad ein
pad | card:EnablePinPad=1 card:Language="" file:Language=FR_FR | keypad 123456; verify 1 --pin-pad | log PinPadPrompt: task dialog "PINPad Authentication"
# A localisation file (the card's key, else the file) replaces the built-in texts it names.
pad | card:EnablePinPad=1 card:LanguageFile="texts.json" | keypad 123456; verify 1 --pin-pad | log PinPadPrompt: task dialog "Tessel pad": Enter your PIN on the PINPad
# AllowUI 0 (the card's key, else the file): no dialog; a wrong PIN goes back to the host with its tries, and the
# pad is not asked again.
pad | card:EnablePinPad=1 card:AllowUI=0 | keypad 999999,123456; verify 1 --pin-pad | fails wrong PIN, 2 tries left && nolog PinPadPrompt: task dialog
pad | card:EnablePinPad=1 file:AllowUI=FALSE | keypad 123456; verify 1 --pin-pad | out PIN 1 verified on the PIN pad && nolog PinPadPrompt: task dialog
# Nothing typed: the pad's operation ends after PinPadTimeoutDelay seconds (the card's key, else the file, whose
# "1s" reads as 1).
pad | card:EnablePinPad=1 card:PinPadTimeoutDelay=1 | keypad hold; verify 1 --pin-pad | fails SCARD_W_CANCELLED_BY_USER
pad | card:EnablePinPad=1 file:PinPadTimeoutDelay=1s | keypad hold; verify 1 --pin-pad | fails SCARD_W_CANCELLED_BY_USER && log PinPadTimeoutDelay '1s' is not a whole number; read as 1
pad |                         | verify 1 --pin 123456 | out PIN 1 verified, then deauthenticated
ROWS
}

# Rows for a second simulated card in the second reader: contactless (it answers GET UID), it offers PACE and answers
# only under it (settings_make_pace_card). WHERE is "pace"; its rows have the card's CAN as DefaultCANValue of the
# policy unless they name DefaultCANValue.
settings_pace_rows() {
  cat <<'ROWS'
# Over the air the card gets secure messaging (EnableSMContactlessOnly, on unless the card's key or the file say 0):
# PACE with the CAN.
pace |                                   | ls | out cardid && sent 0022C1A4
pace | card:EnableSMContactlessOnly=0    | ls | fails CardAcquireContext failed && notsent 0022C1A4
pace | file:EnableSMContactlessOnly=FALSE | ls | fails CardAcquireContext failed && notsent 0022C1A4
pace | card:EnableSMContactlessOnly=0 card:EnableForceSM=1 | ls | out cardid && sent 0022C1A4
pace | card:EnableSMContactlessOnly=0 file:EnableForceSM=TRUE | ls | out cardid && sent 0022C1A4
# Contactless as the reader's name says, not the card's UID: "Virtual PCD" is a contact reader.
pace | policy:DisableGetUIDForContactlessDetection=1 | ls | notsent FFCA0000 && notsent 0022C1A4
# DisableSM (the card's key, else the file) ends the probe of the card, which then gets none; EnableForceSM still
# forces it.
pace | card:DisableSM=1                  | ls | fails CardAcquireContext failed && notsent 00A4020C02011C && notsent 0022C1A4
pace | file:DisableSM=TRUE               | ls | fails CardAcquireContext failed && notsent 0022C1A4
pace | card:DisableSM=0 file:DisableSM=TRUE | ls | out cardid && sent 0022C1A4
pace | policy:DisableSM=1                | ls | out cardid && sent 0022C1A4
pace | card:DisableSM=1 card:EnableForceSM=1 | ls | out cardid && sent 0022C1A4
# The CAN: DefaultCANValue of the policy (else the file; an empty text is a value); without one the user is asked,
# which nobody here answers. A PACE credential other than the CAN (the card's key, else the file) is not the CAN.
pace | policy:DefaultCANValue=""         | ls | fails CardAcquireContext failed && notsent 0022C1A4
pace | policy:DefaultCANValue="" file:DefaultCANValue=482915 | ls | fails CardAcquireContext failed && notsent 0022C1A4
pace | card:PaceCredential="PIN"         | ls | fails CardAcquireContext failed && notsent 0022C1A4
pace | file:PACECredential=PIN           | ls | fails CardAcquireContext failed && notsent 0022C1A4
pace | card:PaceCredential="CAN" file:PACECredential=PIN | ls | out cardid && sent 0022C1A4
# PaceDomainParameter (the file only; 255, the default, or a parameter the card does not offer leaves the card's
# first) picks the card's PACE entry of that domain parameter: this card offers 13, then 12, which it refuses.
pace | file:PaceDomainParameter=12       | ls | fails CardAcquireContext failed && sent 0022C1A412800A04007F0007020204020283010284010C
pace | file:PaceDomainParameter=13       | ls | out cardid && sent 0022C1A412800A04007F0007020204020283010284010D
pace | file:PaceDomainParameter=9        | ls | out cardid && sent 0022C1A412800A04007F0007020204020283010284010D
pace | policy:PaceDomainParameter=12     | ls | out cardid && sent 0022C1A412800A04007F0007020204020283010284010D
# Without a CAN in the settings the user-interface helper program is asked (EnableCredentialCache: through the
# session's credential cache, else the library's own dialog, which nobody answers here), and the CAN it gave is kept
# for the next process, which asks nobody.
pace | policy:DefaultCANValue="" card:EnableCache=1 card:EnableCredentialSMCache=0 card:EnableCredentialCache=0 | helper 482915; ls | fails CardAcquireContext failed && notasked && notsent 0022C1A4
pace | policy:DefaultCANValue="" card:EnableCache=1 card:EnableCredentialSMCache=0 | helper 482915; ls | out cardid && asked && sent 0022C1A4
pace | policy:DefaultCANValue="" card:EnableCache=1 card:EnableCredentialSMCache=0 | helper 482915; verify 1 --pin 123456 | out PIN 1 verified, then deauthenticated && notasked && sent 0022C1A4
# The session's cache: the next process goes on in the session (EnableCredentialSMCache) and takes EF.CardAccess
# from the cache (EnableDataCache); without them it runs PACE again, reading EF.CardAccess.
pace | card:EnableCache=1                | verify 1 --pin 123456 | out PIN 1 verified, then deauthenticated
pace | card:EnableCache=1                | verify 1 --pin 123456 | out PIN 1 verified, then deauthenticated && notsent 0022C1A4 && sent 0C200081
pace | card:EnableCache=1 card:EnableCredentialSMCache=0 | verify 1 --pin 123456 | sent 0022C1A4 && notsent 00A4020C02011C
pace | card:EnableCache=1 card:EnableCredentialSMCache=0 card:EnableDataCache=0 | verify 1 --pin 123456 | sent 00A4020C02011C;00B0;0022C1A4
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
    asked | notasked)
      [[ $row_helper == "$kind" ]] || { echo "the helper program: $row_helper, not $kind"; return 1; } ;;
    nolog)
      ! grep -q -a -F -- "$arg" "$log_dir"/*.log 2>/dev/null || { echo "'$arg' in the log"; return 1; } ;;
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

# settings_table WHERE [ROWS]: runs the rows for WHERE ("both" only, "linux" for both and linux, "pad" and "pace"
# for the rows of settings_pad_rows and settings_pace_rows); prints each row's result and returns 1 when one failed.
settings_table() {
  local where="$1" rows_of="${2:-settings_rows}" failed=0 line place items command checks check before rows=0
  local start=$SECONDS keys
  mkdir -p sess
  printf 'no answer' >sess/round2
  while IFS= read -r line; do
    [[ -z "$line" || "$line" == \#* ]] && continue
    IFS='|' read -r place items command checks <<<"$line"
    place="$(echo $place)"
    [[ "$place" == "$where" || ( "$where" == linux && "$place" == both ) ]] || continue
    read -r -a items <<<"$items"
    local default key
    for default in "${settings_defaults[@]}"; do
      key="${default#*:}" key="${key%%=*}"
      [[ " ${items[*]} " == *":$key="* ]] || items+=("$default")
    done
    settings_apply "${items[@]}"
    rm -f "$log_dir"/*.log
    before=0
    [[ -f "$command_log" ]] && before=$(wc -l <"$command_log")
    row_status=0
    if [[ "$command" =~ ^\ *keypad\ ([^;]*)\;(.*)$ ]]; then
      keys="${BASH_REMATCH[1]}" command="${BASH_REMATCH[2]}"
      settings_keypad "$keys"
    fi
    local helper=0
    if [[ "$command" =~ ^\ *helper\ ([^;]*)\;(.*)$ ]]; then
      command="${BASH_REMATCH[2]}" helper=1
      settings_helper "${BASH_REMATCH[1]}"
    fi
    eval "settings_host $command" || row_status=$?
    row_helper=none
    if [[ $helper -eq 1 ]]; then
      if settings_helper_asked; then row_helper=asked; else row_helper=notasked; fi
    fi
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
  done < <("$rows_of")
  settings_apply
  echo "$rows rows in $((SECONDS - start)) s"
  return $failed
}
