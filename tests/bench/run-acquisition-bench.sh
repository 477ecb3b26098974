#!/usr/bin/env bash
# The acquisition benchmark: one fresh process per round loads the library, acquires the simulated Varesk card
# through a private pcscd and lists its containers with their certificates as a provider does (tessel-host
# containers: cmapfile, each valid container's public keys and certificate files, msroots), cold (the
# session's shared cache emptied first) and warm (right after, the cache filled), against OpenSC's
# `pkcs15-tool --dump` (default driver, file caching off) on the same card in the same run. Prints min, median
# and max per side, the APDUs each sent (the simulator's command log) and the ratios, and whether the targets
# hold: cold no slower than pkcs15-tool, warm at most 2 APDUs and at most 0.6 of its time.
# The defaults apply (no registry store, no configuration file: logging off).
# Usage: tests/bench/run-acquisition-bench.sh BUILD_DIR [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:?build directory}" && pwd)"
rounds="${2:-20}"
if [[ -z "${TESSEL_ACQUISITION_BENCH_INSIDE:-}" ]]; then
  TESSEL_ACQUISITION_BENCH_INSIDE=1 exec "$root/tests/pcsc/run-with-pcscd.sh" bash "$0" "$build" "$rounds"
fi
command -v pkcs15-tool >/dev/null || { echo "pkcs15-tool (OpenSC) is needed" >&2; exit 2; }
host="$build/tools/host/tessel-host"
library="$build/minidriver/dll/libtessel-varesk-minidriver64.so"
cardsim="$build/tools/cardsim/tessel-cardsim"
reader="Virtual PCD 00 00"
work="$(mktemp -d)"
sim=""
trap '[[ -n "$sim" ]] && { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }; rm -rf "$work"' EXIT

bash "$root/tools/cardsim/scenarios/varesk/make-varesk.sh" "$work/card" >/dev/null
python3 - "$work/card/scenario.json" "$work/logged.json" "$work/commands.log" <<'PY'
import json, sys
scenario = json.load(open(sys.argv[1]))
scenario["commandLog"] = sys.argv[3]
json.dump(scenario, open(sys.argv[2], "w"))
PY
"$cardsim" --scenario "$work/logged.json" >"$work/cardsim.log" 2>&1 &
sim=$!
# grep reads the whole list (with -q it could stop early and the host die of SIGPIPE, failing the pipe).
card_shown() { "$host" readers 2>/dev/null | grep "$reader: ATR" >/dev/null; }
for _ in $(seq 1 100); do
  card_shown && break
  sleep 0.1
done
card_shown || { echo "the simulated card did not appear" >&2; exit 1; }

export TESSEL_REGISTRY_FILE="$work/none/registry.reg" TESSEL_COMMON_APPDATA="$work"
printf 'app default {\n  enable_default_driver = true;\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n' \
  >"$work/opensc.conf"
export OPENSC_CONF="$work/opensc.conf"

commands() { [[ -f "$work/commands.log" ]] && wc -l <"$work/commands.log" || echo 0; }
# run SIDE CMD...: one timed process; appends "microseconds apdus" to $work/SIDE.
run() {
  local side="$1" before start end
  shift
  before=$(commands)
  start=$EPOCHREALTIME
  "$@" >"$work/$side.out" 2>&1 || { cat "$work/$side.out" >&2; echo "$side: the run failed" >&2; exit 1; }
  end=$EPOCHREALTIME
  echo "$(( ${end/./} - ${start/./} )) $(( $(commands) - before ))" >>"$work/$side"
}
ours() { "$host" --library "$library" --reader "$reader" containers; }
opensc() { pkcs15-tool --reader "$reader" --dump; }
# The shared cache of this private namespace: its segments (their locks stay).
empty_cache() { rm -f /dev/shm/tessel-shm.* 2>/dev/null || true; }

# One round of each beforehand (the page cache, pcscd's first connection), not counted.
empty_cache; ours >/dev/null 2>&1 || true; opensc >/dev/null 2>&1 || true
for _ in $(seq 1 "$rounds"); do
  empty_cache
  run cold ours
  run warm ours
  run opensc opensc
done
grep -q 'X.509 Certificate' "$work/opensc.out" || { cat "$work/opensc.out" >&2; echo "pkcs15-tool saw no certificate" >&2; exit 1; }
grep -q '^mscp/kxc00 ' "$work/warm.out" || { cat "$work/warm.out" >&2; echo "no certificate read" >&2; exit 1; }

python3 - "$work" "$rounds" <<'PY'
import statistics, sys
work, rounds = sys.argv[1], sys.argv[2]
sides = {}
for side in ("cold", "warm", "opensc"):
    rows = [tuple(map(int, line.split())) for line in open(f"{work}/{side}")]
    times = sorted(r[0] / 1000 for r in rows)
    apdus = sorted(r[1] for r in rows)
    sides[side] = (times, apdus)
names = {"cold": "tessel-host containers, cold", "warm": "tessel-host containers, warm",
         "opensc": "pkcs15-tool --dump"}
print(f"acquisition benchmark: {rounds} rounds, a fresh process each")
print(f"{'':32} {'min ms':>8} {'median':>8} {'max':>8}  APDUs")
for side, (times, apdus) in sides.items():
    count = str(apdus[0]) if apdus[0] == apdus[-1] else f"{apdus[0]}-{apdus[-1]}"
    print(f"{names[side]:32} {times[0]:8.1f} {statistics.median(times):8.1f} {times[-1]:8.1f}  {count}")
reference = statistics.median(sides["opensc"][0])
cold = statistics.median(sides["cold"][0]) / reference
warm = statistics.median(sides["warm"][0]) / reference
warm_apdus = sides["warm"][1][-1]
print(f"medians: cold / pkcs15-tool {cold:.2f}, warm / pkcs15-tool {warm:.2f}")
def verdict(ok):
    return "met" if ok else "not met"
print(f"targets: cold no slower than pkcs15-tool: {verdict(cold <= 1.0)}; warm at most 2 APDUs: "
      f"{verdict(warm_apdus <= 2)}; warm at most 0.6x pkcs15-tool: {verdict(warm <= 0.6)}")
PY
