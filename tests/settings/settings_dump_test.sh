#!/usr/bin/env bash
# Runs the settings dump over a temporary folder tree: a configuration file in the common
# application-data folder and a registry store with policy and card values.
set -euo pipefail
dump="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
mkdir -p "$dir/appdata/Quorvex/TesselClassic"
cat >"$dir/appdata/Quorvex/TesselClassic/tessel.cfg" <<'XML'
<?xml version="1.0"?>
<Settings>
  <Property Name="LogLevel">4</Property>
  <Property Name="PinPadTimeoutDelay">45</Property>
  <Property Name="DefaultCANValue">123456</Property>
</Settings>
XML
cat >"$dir/hklm.reg" <<'REG'
REGEDIT4

[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Corvane\Tessel]
"EnableSSO"=dword:00000001

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\Varesk eID Device]
"LogLevel"=dword:00000006
"SMMode"="PACE"
REG
chmod 600 "$dir/hklm.reg"
out="$(TESSEL_REGISTRY_FILE="$dir/hklm.reg" TESSEL_COMMON_APPDATA="$dir/appdata" PKCS11_LANG=de_de "$dump")"
echo "$out"
expect() { grep -qx "$1" <<<"$out" || { echo "missing: $1"; exit 1; }; }
expect "ConfigurationFile = $dir/appdata/Quorvex/TesselClassic/tessel.cfg"
expect "LogLevel = 6"
expect "PinPadTimeoutDelay = 45"
expect "EnableSSO = 1"
expect "SMMode = 3"
expect "Language = 2"
expect "DefaultCANValue = (set)"
expect "RegistryStore = $dir/hklm.reg (read)"
expect "ConfigurationFileState = read"
grep -q 123456 <<<"$out" && { echo "the card access number was printed"; exit 1; }

# A malformed store and a value that does not read: both named, with the reason.
echo 'not a registry line' >>"$dir/hklm.reg"
sed -i 's|<Property Name="PinPadTimeoutDelay">45</Property>|<Property Name="PinPadTimeoutDelay">4 5</Property>|' \
  "$dir/appdata/Quorvex/TesselClassic/tessel.cfg"
out="$(TESSEL_REGISTRY_FILE="$dir/hklm.reg" TESSEL_COMMON_APPDATA="$dir/appdata" "$dump")"
echo "$out"
expect "RegistryStore = $dir/hklm.reg (ignored: line 9: unrecognised line)"
expect "ConfigurationNotice = Configuration file $dir/appdata/Quorvex/TesselClassic/tessel.cfg: PinPadTimeoutDelay '4 5' is not a whole number; read as 4"
expect "PinPadTimeoutDelay = 4"
expect "LogLevel = 4"

# No store, no file.
out="$(TESSEL_REGISTRY_FILE="$dir/none.reg" TESSEL_COMMON_APPDATA="$dir/none" "$dump")"
expect "RegistryStore = $dir/none.reg (not found: every registry value is absent)"
expect "ConfigurationFileState = none found: defaults are used"
echo "settings dump as expected"
