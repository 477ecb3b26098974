#!/usr/bin/env bash
# The Windows deliverables: cross-builds everything with mingw-w64 for x64 and x86, checks the export
# tables and version resources of the minidriver DLLs and the loader shims, and runs the unit tests
# under Wine in a Wine prefix of its own (no display needed), then the prompt dialogs on a virtual display
# (xvfb-run), whose screenshots stay in build/win64/prompt-screenshots and build/win32/prompt-screenshots, and the
# DLL's own PIN-pad dialogs over the test winscard.dll (build/win*/pinpad-product-screenshots).
#
# Then the end-to-end tests: the Windows host program under Wine reaches the Linux card simulator through
# the test winscard.dll (tools/wine-winscard), and establishes session keys with the Linux library.
#
# Usage: scripts/windows/test.sh [extra cmake arguments]
#   TESSEL_WINEPREFIX: the Wine prefix (default build/wine-prefix); the build folders, the dependency
#   cache and TESSEL_JOBS as for build.sh.
#   TESSEL_CARDSIM: the Linux tessel-cardsim (default build/linux/tools/cardsim/tessel-cardsim, built
#   there when missing, with the Linux tessel-host and scripted-card library beside it).
# Unit test programs that cannot work under Wine carry the CTest label no-wine as well (with the reason
# beside it); single test cases are listed in wine_exclusions below.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs="${TESSEL_JOBS:-$(nproc)}"
export TESSEL_JOBS="$jobs"
build64="${TESSEL_WIN64_BUILD:-build/win64}"
build32="${TESSEL_WIN32_BUILD:-build/win32}"
mkdir -p build
export WINEPREFIX="$(realpath -m "${TESSEL_WINEPREFIX:-build/wine-prefix}")"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

status=0
start=$SECONDS

bash scripts/windows/build.sh win64 win32 -- "$@"

echo "-- export tables and version resources"
pe_check() { python3 scripts/windows/pe-check.py "$@" || status=1; }
md_strings=(--string "CompanyName=Corvane" --string "ProductName=Tessel Classic"
            --string "FileDescription=Tessel Varesk eID Minidriver" --string "FileVersion=2.14.2.813"
            --string "ProductVersion=4.7.2" --string "InternalName=" --string "OriginalFilename=")
md_versions=(--file-version 2.14.2.813 --product-version 4.7.2.813)
icon=(--icon-group 128:13)
# The minidriver carries its common-controls manifest (type 24, id 2) for the task dialogs of its prompts, and imports
# the version-6 task dialog for hosts whose own common controls have none.
md_manifest=(--resource 24:2 --imported-function comctl32.dll:TaskDialogIndirect)
# It is loaded into logon and system processes and opens no socket: no Winsock.
pe_check --objdump x86_64-w64-mingw32-objdump "$build64/minidriver/dll/tessel-varesk-minidriver64.dll" \
  --exports CardAcquireContext --system-imports-only --forbid-import ws2_32.dll "${md_versions[@]}" "${md_strings[@]}" \
  "${icon[@]}" "${md_manifest[@]}" --split-debug
pe_check --objdump i686-w64-mingw32-objdump "$build32/minidriver/dll/tessel-varesk-minidriver.dll" \
  --exports CardAcquireContext --system-imports-only --forbid-import ws2_32.dll "${md_versions[@]}" "${md_strings[@]}" \
  "${icon[@]}" "${md_manifest[@]}" --split-debug
for dll in "$build64/minidriver/dll/tessel-varesk-minidriver64.dll" "$build32/minidriver/dll/tessel-varesk-minidriver.dll"; do
  echo "$(basename "$dll"): $(stat -c %s "$dll") bytes"
done
# The shims import nothing but Kernel32 and carry their manifest (type 24, id 2).
shim=(--exports CardAcquireContext --imports KERNEL32.dll "${icon[@]}" --resource 24:2 --split-debug)
pe_check --objdump i686-w64-mingw32-objdump "$build32/shim/VareskMinidriver.dll" \
  "${shim[@]}" "${md_versions[@]}" "${md_strings[@]}"
pe_check --objdump x86_64-w64-mingw32-objdump "$build64/shim/TalmonMinidriver64.dll" \
  "${shim[@]}" --file-version 1.8.0.459 --product-version 4.6.1.459 \
  --string "CompanyName=Corvane" --string "ProductName=Tessel Classic" \
  --string "FileDescription=Tessel Talmon Minidriver" --string "FileVersion=1.8.0.459" \
  --string "ProductVersion=4.6.1" --string "InternalName=" --string "OriginalFilename="
# The deliverables' sizes (their debug information lies beside them in FILE.debug).
for f in "$build64/minidriver/dll/tessel-varesk-minidriver64.dll" "$build32/minidriver/dll/tessel-varesk-minidriver.dll" \
         "$build32/shim/VareskMinidriver.dll" "$build64/shim/TalmonMinidriver64.dll"; do
  echo "   $(basename "$f"): $(stat -c %s "$f") bytes, debug information $(stat -c %s "$f.debug" 2>/dev/null || echo -) bytes"
done
# The test winscard.dll: the calls our PC/SC layer makes and the protocol control information, undecorated on
# both architectures as the system's DLL has them.
winscard_exports=SCardAccessStartedEvent,SCardBeginTransaction,SCardCancel,SCardConnectW,SCardControl
winscard_exports+=,SCardDisconnect,SCardEndTransaction,SCardEstablishContext,SCardGetAttrib
winscard_exports+=,SCardGetReaderDeviceInstanceIdA,SCardGetStatusChangeW,SCardIsValidContext,SCardListCardsW
winscard_exports+=,SCardListReadersW,SCardReconnect,SCardReleaseContext,SCardReleaseStartedEvent,SCardStatusW
winscard_exports+=,SCardTransmit,g_rgSCardRawPci,g_rgSCardT0Pci,g_rgSCardT1Pci
pe_check --objdump x86_64-w64-mingw32-objdump "$build64/tools/wine-winscard/winscard.dll" --exports "$winscard_exports"
pe_check --objdump i686-w64-mingw32-objdump "$build32/tools/wine-winscard/winscard.dll" --exports "$winscard_exports"

echo "-- Wine prefix $WINEPREFIX"
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
# A prefix counts as made only once every step below has run.
if [[ ! -f "$WINEPREFIX/.tessel-ready" ]]; then
  rm -rf "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  wineserver -w
  # The minidriver's hosts run on Windows 10 and later; a new prefix reports Windows 7.
  wine winecfg -v win10 >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.tessel-ready"
fi

# Single test cases that cannot work under Wine, each with its reason (whole programs carry the CTest
# label no-wine instead).
wine_exclusions=(
  # Wine's CryptProtectMemory is a stub that leaves the data in the clear; the case checks that the
  # stored form differs from the secret. (Windows itself encrypts.)
  ProtectedBufferTest.PaddingAndRoundTrip
)
export GTEST_FILTER="-$(IFS=:; echo "${wine_exclusions[*]}")"

# The display-less Wine session of the unit tests and the end-to-end test, started here with its standard
# streams on /dev/null. Whichever Wine program starts a session hands its stderr on to the wine server and the
# session's service processes (services.exe, plugplay.exe, winedevice.exe, explorer.exe, ...), which keep it
# open until the session ends: under CTest, whose test ends only when its output pipe closes, the test that
# happened to start the session would then "run" until every other Wine test had finished and hit its
# time-out. Programs that ran while the session they had started was still coming up also stalled now and then
# (the prompt tests: one thread left, polling a wait for threads that were gone); a session that is up before
# the first test avoids that as well. A persistent server also spares each test program a session start.
start_wine_session() {
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}
stop_wine_session() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
}

start_wine_session
for b in "$build64" "$build32"; do
  echo "-- unit tests under Wine: $b"
  ctest --test-dir "$b" --output-on-failure -j "$jobs" -L unit -LE 'no-wine' || status=1
done
# The dialogs need a session on the virtual display: this one must be gone first.
stop_wine_session

# The Linux simulator for the end-to-end tests and the DLL's PIN-pad dialogs, from the Linux build, and beside it
# the Linux host program and scripted-card library, the other side of the session-key test, and the Linux library
# whose files the Varesk test compares with the DLLs'.
export TESSEL_CARDSIM="$(realpath -m "${TESSEL_CARDSIM:-build/linux/tools/cardsim/tessel-cardsim}")"
linux_build="$(dirname "$(dirname "$(dirname "$TESSEL_CARDSIM")")")"
if [[ ! -x "$TESSEL_CARDSIM" || ! -x "$linux_build/tools/host/tessel-host" ||
      ! -f "$linux_build/tests/api/libtessel-varesk-minidriver-scripted.so" ||
      ! -f "$linux_build/minidriver/dll/libtessel-varesk-minidriver64.so" ]]; then
  echo "-- the Linux simulator, host program, library and scripted-card library for the end-to-end tests"
  bash scripts/build.sh linux --target tessel-cardsim tessel-host tessel-varesk-minidriver64 \
    tessel-varesk-minidriver-scripted >/dev/null || status=1
fi
# The test skips itself without the simulator: here that is a failure.
[[ -x "$TESSEL_CARDSIM" ]] || { echo "no Linux simulator at $TESSEL_CARDSIM"; status=1; }
[[ -x "$linux_build/tools/host/tessel-host" && -f "$linux_build/tests/api/libtessel-varesk-minidriver-scripted.so" &&
   -f "$linux_build/minidriver/dll/libtessel-varesk-minidriver64.so" ]] ||
  { echo "no Linux host program, library or scripted-card library in $linux_build"; status=1; }

# The prompts' real task dialogs and message boxes on a virtual display, with screenshots kept as artefacts: the
# prompt code's own test, and the DLL's PIN-pad prompts over the test winscard.dll and the simulator.
for b in "$build64" "$build32"; do
  echo "-- the prompt dialogs on a virtual display: $b (screenshots in $b/prompt-screenshots, $b/pinpad-product-screenshots)"
  ctest --test-dir "$b" --output-on-failure -L '^wine-ui$' || status=1
done

start_wine_session
for b in "$build64" "$build32"; do
  echo "-- the host program under Wine with the test winscard.dll: $b"
  ctest --test-dir "$b" --output-on-failure -L '^wine$' || status=1
done
stop_wine_session

echo "-- Windows done in $((SECONDS - start)) s, status $status"
exit $status
