#!/usr/bin/env bash
# The weight of an idle linked worker: brisvane-sim starts it paired with its services up
# (site, hub, Ollama, ComfyUI), runs its demo job, then this script leaves it alone and reads
# the worker's process from /proc for a while:
#   CPU      (utime + stime) over the window, as a share of one core
#   RSS      VmRSS at the end (and the largest seen)
#   threads  Threads at the end (and the most seen)
#   faults   minor page faults over the window (memory given back and taken again)
#
#   tools/idle-figures.sh [--sim PATH] [--worker PATH] [--seconds N] [--warmup N] [--demo KINDS]
#
# Defaults: ./build-rel/brisvane-sim and ./build-rel/brisvane-worker (a Release build), a
# 300 s window after 30 s of warm-up, the sim's default text job.
set -euo pipefail

sim=./build-rel/brisvane-sim
worker=./build-rel/brisvane-worker
seconds=300
warmup=30
demo=text
while (($#)); do
  case "$1" in
    --sim) sim=$2; shift 2 ;;
    --worker) worker=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --demo) demo=$2; shift 2 ;;
    *) echo "usage: $0 [--sim PATH] [--worker PATH] [--seconds N] [--warmup N] [--demo KINDS]" >&2; exit 2 ;;
  esac
done

dir=$(mktemp -d /tmp/brisvane-idle-XXXXXX)
log=$dir.log
"$sim" --worker "$worker" --dir "$dir" --demo "$demo" >"$log" 2>&1 &
simpid=$!
cleanup() {
  kill -TERM "$simpid" 2>/dev/null || true
  wait "$simpid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# The worker is up once the sim says its demo is done.
for _ in $(seq 1 120); do
  grep -q "demo done" "$log" && break
  kill -0 "$simpid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 1
done
grep -q "demo done" "$log" || { echo "the demo did not finish:" >&2; cat "$log" >&2; exit 1; }
pid=$(pgrep -P "$simpid" | head -n1 || true)  # the sim's one child
[[ -n $pid ]] || { echo "no worker process under the sim" >&2; exit 1; }

ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }  # comm has no space: fields are fixed
faults() { awk '{ print $10 }' "/proc/$pid/stat"; }
field() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }

sleep "$warmup"
hz=$(getconf CLK_TCK)
t0=$(ticks)
f0=$(faults)
start=$(date +%s.%N)
maxRss=0
maxThreads=0
end=$(( $(date +%s) + seconds ))
while (( $(date +%s) < end )); do
  rss=$(field VmRSS); th=$(field Threads)
  (( rss > maxRss )) && maxRss=$rss
  (( th > maxThreads )) && maxThreads=$th
  sleep 5
done
t1=$(ticks)
f1=$(faults)
stop=$(date +%s.%N)
rss=$(field VmRSS); th=$(field Threads)
(( rss > maxRss )) && maxRss=$rss
(( th > maxThreads )) && maxThreads=$th

awk -v d="$((t1 - t0))" -v hz="$hz" -v a="$start" -v b="$stop" -v rss="$rss" -v mrss="$maxRss" \
    -v th="$th" -v mth="$maxThreads" -v f="$((f1 - f0))" 'BEGIN {
  s = b - a
  printf "window   %.0f s after the demo job and %s s of warm-up\n", s, "'"$warmup"'"
  printf "CPU      %.3f %% of one core (%d ticks of 1/%d s)\n", 100 * d / hz / s, d, hz
  printf "RSS      %.1f MiB, %d KiB (largest seen %.1f MiB)\n", rss / 1024, rss, mrss / 1024
  printf "threads  %d (most seen %d)\n", th, mth
  printf "faults   %d minor page faults\n", f
}'
