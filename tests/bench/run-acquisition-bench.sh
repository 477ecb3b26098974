#!/usr/bin/env bash
# The acquisition benchmark: one fresh process per round loads the library, acquires the simulated Varesk card
# through a private pcscd and lists its containers with their certificates as a provider does (tessel-host
# containers: cmapfile, each valid container's public keys and certificate files, msroots), cold (the
# session's shared cache emptied first) and warm (right after, the cache filled), against OpenSC's
# `pkcs15-tool --dump` (default driver, file caching off) on the same card in the same run. A second card with
# 8 containers (6 more key pairs with certificates) in the second reader is listed the same way, in turn with
# the first, so that what each further container costs shows. Prints min, median and max per side, the APDUs
# each sent (the simulator's command log) and the ratios, and whether the targets hold: cold no slower than
# pkcs15-tool, warm at most 2 APDUs and at most 0.6 of its time, a warm listing of 8 containers at most 1.2
# times one of 2.
# Then the second reader holds a card that answers only under secure messaging (PACE with the CAN, given in the
# registry store with secure messaging forced for the card), and cold acquisitions of it and of the plain card are
# taken in turn, measuring the host CPU (user and system time of the host process): a cold PACE acquisition may
# cost at most one PACE run more than a plain one, the run's CPU taken from pace_bench in the same run.
# Otherwise the defaults apply (no registry store, no configuration file: logging off).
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
reader8="Virtual PCD 00 01"
work="$(mktemp -d)"
sim=""
sim8=""
stop_sims() {
  local p
  for p in $sim $sim8; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}
trap 'stop_sims; rm -rf "$work"' EXIT

bash "$root/tools/cardsim/scenarios/varesk/make-varesk.sh" "$work/card" >/dev/null
bash "$root/tools/cardsim/scenarios/varesk/make-varesk.sh" "$work/card8" 123456 --more-keys 6 >/dev/null
# Each card logs the commands it answers.
logged() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, sys
scenario = json.load(open(sys.argv[1]))
scenario["commandLog"] = sys.argv[3]
json.dump(scenario, open(sys.argv[2], "w"))
PY
}
logged "$work/card/scenario.json" "$work/logged.json" "$work/commands.log"
logged "$work/card8/scenario.json" "$work/logged8.json" "$work/commands8.log"
"$cardsim" --scenario "$work/logged.json" >"$work/cardsim.log" 2>&1 &
sim=$!
# vpcd's second reader listens on the next port.
"$cardsim" --scenario "$work/logged8.json" --port 35964 >"$work/cardsim8.log" 2>&1 &
sim8=$!
# grep reads the whole list (with -q it could stop early and the host die of SIGPIPE, failing the pipe).
card_shown() { "$host" readers 2>/dev/null | grep "$1: ATR" >/dev/null; }
for _ in $(seq 1 100); do
  card_shown "$reader" && card_shown "$reader8" && break
  sleep 0.1
done
card_shown "$reader" && card_shown "$reader8" || { echo "the simulated cards did not appear" >&2; exit 1; }

export TESSEL_REGISTRY_FILE="$work/none/registry.reg" TESSEL_COMMON_APPDATA="$work"
printf 'app default {\n  enable_default_driver = true;\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n' \
  >"$work/opensc.conf"
export OPENSC_CONF="$work/opensc.conf"

# The commands both cards have answered so far.
commands() { cat "$work/commands.log" "$work/commands8.log" 2>/dev/null | wc -l; }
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
ours8() { "$host" --library "$library" --reader "$reader8" containers; }
opensc() { pkcs15-tool --reader "$reader" --dump; }
# The shared cache of this private namespace: its segments (their locks stay).
empty_cache() { rm -f /dev/shm/tessel-shm.* 2>/dev/null || true; }

# One round of each beforehand (the page cache, pcscd's first connection), not counted.
empty_cache; ours >/dev/null 2>&1 || true; ours8 >/dev/null 2>&1 || true; opensc >/dev/null 2>&1 || true
for i in $(seq 1 "$rounds"); do
  empty_cache
  run cold ours
  # The two warm listings in turn, each first in every other round.
  if (( i % 2 )); then
    ours8 >/dev/null 2>&1 || true  # fills the second reader's cache; not counted
    run warm ours
    run warm8 ours8
  else
    ours8 >/dev/null 2>&1 || true
    run warm8 ours8
    run warm ours
  fi
  run opensc opensc
done
grep -q 'X.509 Certificate' "$work/opensc.out" || { cat "$work/opensc.out" >&2; echo "pkcs15-tool saw no certificate" >&2; exit 1; }
grep -q '^mscp/kxc00 ' "$work/warm.out" || { cat "$work/warm.out" >&2; echo "no certificate read" >&2; exit 1; }
[[ $(grep -c '^container ' "$work/warm.out") == 2 && $(grep -c '^container ' "$work/warm8.out") == 8 ]] ||
  { cat "$work/warm.out" "$work/warm8.out" >&2; echo "not 2 and 8 containers listed" >&2; exit 1; }

# ---- cold acquisitions under PACE beside plain ones, host CPU ----
stop_sims
sim8=""
bash "$root/tools/cardsim/scenarios/varesk/make-varesk.sh" "$work/pcard" 482915 --pace-required >/dev/null
"$cardsim" --scenario "$work/pcard/scenario.json" --port 35964 >"$work/cardsim-pace.log" 2>&1 &
sim8=$!
"$cardsim" --scenario "$work/logged.json" >>"$work/cardsim.log" 2>&1 &
sim=$!
for _ in $(seq 1 100); do
  card_shown "$reader" && card_shown "$reader8" && break
  sleep 0.1
done
card_shown "$reader" && card_shown "$reader8" || { echo "the simulated cards did not appear again" >&2; exit 1; }
printf '%s\r\n' REGEDIT4 '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Corvane\Tessel]' '"DefaultCANValue"="482915"' \
  '' '[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\Varesk eID Device]' \
  '"EnableForceSM"=dword:00000001' >"$work/pace.reg"
# cpu SIDE CMD...: one process; appends the user plus system microseconds of its own (the process's rusage).
cpu() {
  local side="$1"
  shift
  python3 -c '
import os, resource, sys
pid = os.fork()
if pid == 0:
    fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    os.dup2(fd, 1); os.dup2(fd, 2)
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
    sys.exit(1)
print(round((usage.ru_utime + usage.ru_stime) * 1e6))
' "$work/$side.out" "$@" >>"$work/$side" || { cat "$work/$side.out" >&2; echo "$side: the run failed" >&2; exit 1; }
}
cold_plain() { empty_cache; TESSEL_REGISTRY_FILE="$work/none/registry.reg" cpu cpu-plain "$host" --library "$library" --reader "$reader" containers; }
cold_pace() { empty_cache; TESSEL_REGISTRY_FILE="$work/pace.reg" cpu cpu-pace "$host" --library "$library" --reader "$reader8" containers; }
cold_plain; cold_pace; rm -f "$work/cpu-plain" "$work/cpu-pace"  # not counted
for i in $(seq 1 "$rounds"); do
  if (( i % 2 )); then cold_plain; cold_pace; else cold_pace; cold_plain; fi
done
[[ $(grep -c '^container ' "$work/cpu-pace.out") == 2 ]] || { cat "$work/cpu-pace.out" >&2; echo "the PACE card: not 2 containers listed" >&2; exit 1; }
# One PACE run's CPU, as pace_bench measures it (terminal side only), in this same run.
"$build/tests/bench/pace_bench" 100 10 >"$work/pace_bench.out" 2>&1 || { cat "$work/pace_bench.out" >&2; echo "pace_bench failed" >&2; exit 1; }

python3 - "$work" "$rounds" <<'PY'
import re, statistics, sys
work, rounds = sys.argv[1], sys.argv[2]
sides = {}
for side in ("cold", "warm", "warm8", "opensc"):
    rows = [tuple(map(int, line.split())) for line in open(f"{work}/{side}")]
    times = sorted(r[0] / 1000 for r in rows)
    apdus = sorted(r[1] for r in rows)
    sides[side] = (times, apdus)
names = {"cold": "tessel-host containers, cold", "warm": "tessel-host containers, warm",
         "warm8": "the same, warm, 8 containers", "opensc": "pkcs15-tool --dump"}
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
two, eight = sides["warm"][0], sides["warm8"][0]
per = [eight[0] / two[0], statistics.median(eight) / statistics.median(two), eight[-1] / two[-1]]
print(f"warm, 8 containers / 2 containers: min {per[0]:.2f}, median {per[1]:.2f}, max {per[2]:.2f}")
def verdict(ok):
    return "met" if ok else "not met"
print(f"targets: cold no slower than pkcs15-tool: {verdict(cold <= 1.0)}; warm at most 2 APDUs: "
      f"{verdict(warm_apdus <= 2)}; warm at most 0.6x pkcs15-tool: {verdict(warm <= 0.6)}; "
      f"warm 8 containers at most 1.2x 2: {verdict(per[1] <= 1.2)}")

cpu = {}
for side in ("cpu-plain", "cpu-pace"):
    cpu[side] = sorted(int(line) / 1000 for line in open(f"{work}/{side}"))
run = None
for line in open(f"{work}/pace_bench.out"):
    found = re.match(r"\s*ours\s+min\s+([0-9.]+)\s+median\s+([0-9.]+)\s+max\s+([0-9.]+) ms", line)
    if found:
        run = float(found.group(2))
        break
if run is None:
    sys.exit("pace_bench printed no PACE run")
print(f"host CPU (user + system), cold, {rounds} rounds each, in turn")
print(f"{'':32} {'min ms':>8} {'median':>8} {'max':>8}")
for side, name in (("cpu-plain", "cold, plain card"), ("cpu-pace", "cold, PACE card")):
    times = cpu[side]
    print(f"{name:32} {times[0]:8.1f} {statistics.median(times):8.1f} {times[-1]:8.1f}")
extra = statistics.median(cpu["cpu-pace"]) - statistics.median(cpu["cpu-plain"])
print(f"one PACE run (pace_bench, terminal CPU, median): {run:.2f} ms")
print(f"cold PACE minus cold plain (medians): {extra:.2f} ms = {extra / run:.2f} PACE runs; "
      f"PACE / plain {statistics.median(cpu['cpu-pace']) / statistics.median(cpu['cpu-plain']):.2f}")
print(f"target: cold PACE minus cold plain at most one PACE run: {verdict(extra <= run)}")
PY
