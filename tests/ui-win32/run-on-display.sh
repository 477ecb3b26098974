#!/usr/bin/env bash
# Runs the prompt dialog test under Wine on a virtual display (xvfb-run) and keeps a screenshot of every dialog
# the test puts on screen: the test writes NAME.ready into the folder and waits; this script takes the picture
# of the whole display with ImageMagick's import as NAME.png and answers with NAME.done.
# Usage: run-on-display.sh TEST_PROGRAM SCREENSHOT_FOLDER [test arguments]
#   TESSEL_REQUIRED_SHOTS: the screenshots the run must leave (names without .png, space separated; default those of
#   the prompt dialog test).
set -euo pipefail

# Inside the display: run the program and answer its screenshot requests.
if [[ "${1:-}" == "--on-display" ]]; then
  shift
  # Wine's own desktop window draws the title bars (the bare display has no window manager to draw them); the
  # program's result comes back in its XML report, as explorer does not pass on its exit code.
  rm -f "$TESSEL_SHOTS_UNIX/result.xml"
  wine explorer /desktop=tessel,1024x768 "$@" "--gtest_output=xml:$TESSEL_PROMPT_SHOTS\\result.xml" &
  pid=$!
  # The screenshots are the test's artefact: a picture that could not be taken fails the run.
  missing=0
  while kill -0 "$pid" 2>/dev/null; do
    for ready in "$TESSEL_SHOTS_UNIX"/*.ready; do
      [[ -e "$ready" ]] || continue
      name="$(basename "$ready" .ready)"
      import -display "$DISPLAY" -window root "$TESSEL_SHOTS_UNIX/$name.png" || {
        echo "run-on-display: no picture of $name" >&2
        missing=1
      }
      rm -f "$ready"
      touch "$TESSEL_SHOTS_UNIX/$name.done"
    done
    sleep 0.1
  done
  wait "$pid" || true
  head -c 2000 "$TESSEL_SHOTS_UNIX/result.xml" 2>/dev/null | grep -q '<testsuites [^>]*failures="0"[^>]*errors="0"' || {
    echo "run-on-display: the test failed or did not finish" >&2
    exit 1
  }
  [[ $missing == 0 ]] || exit 1
  exit 0
fi

program="$1"
shots="$2"
shift 2
for tool in xvfb-run import wine; do
  command -v "$tool" >/dev/null || { echo "run-on-display: $tool is missing (scripts/install.sh --windows)" >&2; exit 1; }
done
mkdir -p "$shots"
rm -f "$shots"/*.ready "$shots"/*.done "$shots"/*.png
shots="$(realpath "$shots")"
# Wine's drive Z: is the root folder. (Not winepath: a Wine program started here, off the display, would leave a
# Wine session without a display for the test to join.)
export TESSEL_PROMPT_SHOTS="Z:${shots//\//\\}"
export TESSEL_SHOTS_UNIX="$shots"
export WINEDEBUG="${WINEDEBUG:--all}"


# A Wine session that a program without a display started (the unit tests) would be joined by the test, which
# then has no display either: wait until it has ended.
wineserver -w 2>/dev/null || true

status=0
xvfb-run -a -s "-screen 0 1024x768x24" "$(realpath "$0")" --on-display "$program" "$@" || status=$?
# The pictures the run exists for (by default the dialog in both languages).
for name in ${TESSEL_REQUIRED_SHOTS:-pinpad-en-us pinpad-fr-fr}; do
  [[ -s "$shots/$name.png" ]] || { echo "run-on-display: no screenshot $name.png" >&2; status=1; }
done
# Both languages side by side in one picture, beside the single shots.
if [[ -f "$shots/pinpad-en-us.png" && -f "$shots/pinpad-fr-fr.png" ]] && command -v montage >/dev/null; then
  montage "$shots/pinpad-en-us.png" "$shots/pinpad-fr-fr.png" -tile 2x1 -geometry +4+4 "$shots/pinpad-two-languages.png" ||
    echo "run-on-display: no combined picture" >&2
fi
echo "run-on-display: screenshots in $shots:"
ls "$shots"/*.png 2>/dev/null || echo "  (none)"
exit $status
