#!/usr/bin/env bash
# Runs the credential dialog test under Wine on a virtual display (xvfb-run). For each dialog the test puts on
# screen it writes NAME.ready; this script takes a picture of the display (ImageMagick's import) as NAME.png,
# types into the dialog with xdotool (Enter on the empty entry, then a CAN and Enter for the first; digits and Escape
# for the second) and goes on.
# Usage: run-dialog-on-display.sh TEST_PROGRAM SCREENSHOT_FOLDER
set -euo pipefail

if [[ "${1:-}" == "--on-display" ]]; then
  shift
  rm -f "$TESSEL_SHOTS_UNIX/result.xml"
  # Wine's desktop window draws the title bars (there is no window manager on the bare display).
  wine explorer /desktop=tesseldlg,800x600 "$@" "--gtest_output=xml:$TESSEL_DIALOG_SHOTS\\result.xml" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    for ready in "$TESSEL_SHOTS_UNIX"/*.ready; do
      [[ -e "$ready" ]] || continue
      name="$(basename "$ready" .ready)"
      import -display "$DISPLAY" -window root "$TESSEL_SHOTS_UNIX/$name.png" || echo "no picture of $name" >&2
      rm -f "$ready"
      # The keys go to the dialog's own X window when Wine made one for it (the dialog is an application
      # window), else to Wine's desktop window.
      target="$(xdotool search --name '^\[Tessel\] ' | head -1 || true)"
      [[ -n "$target" ]] || target="$(xdotool search --name tesseldlg | head -1 || true)"
      [[ -n "$target" ]] && xdotool windowfocus --sync "$target" 2>/dev/null || true
      case "$name" in
        *-can) xdotool key Return; sleep 0.3; xdotool type --delay 60 "123456"; xdotool key Return ;;
        *) xdotool type --delay 60 "4711"; xdotool key Escape ;;
      esac
    done
    sleep 0.1
  done
  wait "$pid" || true
  head -c 2000 "$TESSEL_SHOTS_UNIX/result.xml" 2>/dev/null | grep -q '<testsuites [^>]*failures="0"[^>]*errors="0"' || {
    echo "run-dialog-on-display: the test failed or did not finish" >&2
    exit 1
  }
  exit 0
fi

program="$1"
shots="$2"
for tool in xvfb-run import xdotool wine; do
  command -v "$tool" >/dev/null || { echo "run-dialog-on-display: $tool is missing (scripts/install.sh --windows)" >&2; exit 1; }
done
mkdir -p "$shots"
rm -f "$shots"/*.ready "$shots"/*.png "$shots"/result.xml
shots="$(realpath "$shots")"
export TESSEL_DIALOG_SHOTS="Z:${shots//\//\\}"
export TESSEL_SHOTS_UNIX="$shots"
export WINEDEBUG="${WINEDEBUG:--all}"
wineserver -w 2>/dev/null || true
xvfb-run -a -s "-screen 0 800x600x24" "$(realpath "$0")" --on-display "$program"
