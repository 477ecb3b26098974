#!/usr/bin/env bash
# The generator of the built-in text tables refuses lists that do not fit the English keys: a text
# whose conversion specifiers differ, a list with a text too few, and a key that lookups could never
# find (upper case).
# Usage: text_tables_generator_test.sh SOURCE_DIR (the translation lists and generate.py)
set -euo pipefail
src="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
failed=0
check() {  # check NAME EDIT: the edited copy must be refused with a message naming the fault
  rm -rf "$dir/src" "$dir/out"
  cp -r "$src" "$dir/src"
  (cd "$dir/src" && eval "$2")
  if python3 "$dir/src/generate.py" "$dir/out" 2>"$dir/err"; then
    echo "FAILED: $1 was accepted"; failed=1
  else
    echo "$1: $(head -n 1 "$dir/err")"
  fi
}
cp -r "$src" "$dir/good"
python3 "$dir/good/generate.py" "$dir/good-out" || { echo "FAILED: the lists as they are were refused"; exit 1; }
[[ "$(ls "$dir/good-out" | wc -l)" -eq 17 ]] || { echo "FAILED: not 17 tables"; exit 1; }
check "a Finnish text without its %ls" "sed -i '0,/%ls/s/%ls//' fi_sv.py"
check "a text too few" "python3 - <<'PY'
import re
s = open('fi_sv.py', encoding='utf-8').read()
s = s.replace('FI_FI = [', 'FI_FI = [', 1)
i = s.index('FI_FI = [') + len('FI_FI = [')
j = s.index('\"', i)
k = s.index('\"', j + 1)
s = s[:j] + s[k + 2:]
open('fi_sv.py', 'w', encoding='utf-8').write(s)
PY"
check "an upper-case key" "sed -i 's/(\"pinpad_cancel\"/(\"PinPad_Cancel\"/' en_us.py"
exit $failed
