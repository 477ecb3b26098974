#!/usr/bin/env bash
# Two runs of run-with-pcscd.sh at the same time, each with a simulated card of its own ATR in
# "Virtual PCD 00 00": each sees its own card and never the other's, the machine's pcscd (where one runs) keeps
# its socket (the test never talks to it), and a run killed with SIGKILL leaves no process of its own behind.
# Usage: private_pcsc_test.sh TESSEL-CARDSIM
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cardsim="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-private-pcsc.XXXXXX")"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The machine's pcscd, if one runs: its process and its socket file. Other users of the machine may start or
# stop it meanwhile; only a daemon that runs before and after must have kept its socket.
machine_daemon() {
  local pid
  pid="$(cat /run/pcscd/pcscd.pid 2>/dev/null || true)"
  if [[ -n "$pid" && -S /run/pcscd/pcscd.comm ]] && kill -0 "$pid" 2>/dev/null; then
    echo "$pid $(stat -c %i /run/pcscd/pcscd.comm)"
  fi
}
before="$(machine_daemon)"

# One run: insert a card with historical bytes $2, wait for the other run's card to be in too, then list what
# this run's readers hold.
cat >"$work/run.sh" <<'EOF'
set -euo pipefail
name="$1"; historical="$2"; other="$3"; work="$4"; cardsim="$5"
printf '{"protocol": "T=1", "historical": "%s"}\n' "$historical" >"$work/$name.json"
"$cardsim" --scenario "$work/$name.json" >"$work/$name-sim.log" 2>&1 &
for _ in $(seq 1 100); do
  opensc-tool -l 2>/dev/null | grep -q 'Yes .*Virtual PCD 00 00' && break
  sleep 0.05
done
touch "$work/$name.in"
for _ in $(seq 1 200); do [[ -e "$work/$other.in" ]] && break; sleep 0.05; done
[[ -e "$work/$other.in" ]] || { echo "$name: the other run's card never came"; exit 1; }
{ opensc-tool -l; opensc-tool -r 0 -a; } >"$work/$name.out" 2>&1
touch "$work/$name.done"
for _ in $(seq 1 200); do [[ -e "$work/$other.done" ]] && break; sleep 0.05; done
EOF

status_a=0 status_b=0
bash "$here/run-with-pcscd.sh" bash "$work/run.sh" a 52756E2041 b "$work" "$cardsim" >"$work/a.log" 2>&1 &
pid_a=$!
bash "$here/run-with-pcscd.sh" bash "$work/run.sh" b 52756E2042 a "$work" "$cardsim" >"$work/b.log" 2>&1 &
pid_b=$!
wait $pid_a || status_a=$?
wait $pid_b || status_b=$?
if [[ $status_a -eq 77 && $status_b -eq 77 ]]; then
  cat "$work/a.log"
  exit 77
fi
fail=0
for r in a b; do
  echo "---- run $r"
  cat "$work/$r.log" "$work/$r.out" 2>/dev/null || true
done
[[ $status_a -eq 0 && $status_b -eq 0 ]] || { echo "a run failed ($status_a, $status_b)"; fail=1; }
# "Run A" / "Run B" as the last historical bytes of each ATR.
grep -qi '52:75:6E:20:41' "$work/a.out" || { echo "run a does not see its own card"; fail=1; }
grep -qi '52:75:6E:20:42' "$work/b.out" || { echo "run b does not see its own card"; fail=1; }
grep -qi '52:75:6E:20:42' "$work/a.out" && { echo "run a sees run b's card"; fail=1; }
grep -qi '52:75:6E:20:41' "$work/b.out" && { echo "run b sees run a's card"; fail=1; }
for r in a b; do
  # One card each: the second reader stays empty.
  grep -q 'No .*Virtual PCD 00 01' "$work/$r.out" || { echo "run $r: a card in the second reader"; fail=1; }
done

# A run killed with SIGKILL: its pcscd, simulator and shell go with it (they share its network namespace).
bash "$here/run-with-pcscd.sh" bash -c \
  "stat -L -c %i /proc/self/ns/net >'$work/netns'; '$cardsim' --scenario '$work/a.json' & sleep 600" \
  >"$work/killed.log" 2>&1 &
pid_k=$!
pids+=("$pid_k")
for _ in $(seq 1 100); do [[ -s "$work/netns" ]] && break; sleep 0.05; done
if [[ -s "$work/netns" ]]; then
  netns="$(cat "$work/netns")"
  # The run's namespace is the one that holds its processes; unshare is the parent of them all.
  unshare_pid="$(pgrep -P "$pid_k" -x unshare || true)"
  [[ -n "$unshare_pid" ]] || { echo "no unshare below the killed run"; fail=1; }
  [[ -n "$unshare_pid" ]] && kill -9 "$unshare_pid"
  left=1
  for _ in $(seq 1 100); do
    left=0
    for p in /proc/[0-9]*; do
      [[ "$(stat -L -c %i "$p/ns/net" 2>/dev/null)" == "$netns" ]] && { left=1; break; }
    done
    [[ $left == 0 ]] && break
    sleep 0.05
  done
  [[ $left == 0 ]] || { echo "processes of the killed run are left:"; ps -e -o pid,args | head -n 40; fail=1; }
else
  echo "the run to kill did not start:"; cat "$work/killed.log"; fail=1
fi

if [[ -n "$before" ]]; then
  pid="${before%% *}"
  if kill -0 "$pid" 2>/dev/null; then
    after="$(machine_daemon)"
    [[ "$before" == "$after" ]] || { echo "the machine's pcscd lost its socket: $before -> $after"; fail=1; }
    echo "the machine's pcscd (process, socket): $before, after: $after"
  fi
else
  echo "no machine pcscd ran"
fi
exit $fail
