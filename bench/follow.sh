#!/usr/bin/env bash
# The cost of zantor --follow to a writer, its memory, and its latency (run as root, where
# fanotify is allowed):
#   1. a writer that creates and writes 100,000 small files (bench/follow_writer.cpp) in a
#      followed tree, with the follower running and without, each ROUNDS times (the best
#      of each is taken, and the medians): the ratio of the wall times, and the events the follower wrote
#      for those files, counted ("created" and "modified", 100,000 each when none was lost);
#   2. the follower's peak memory (VmHWM) after that;
#   3. latency from a write to its line in the event log, over 10,000 changes one after
#      another: p50, p99 and the largest.
# With --follow-watches as the first argument, the follower takes directory watches.
#
# Usage: bench/follow.sh [--follow|--follow-watches] [FILES] [ROUNDS] [CHANGES]
#        (defaults: --follow, 100000, 3, 10000)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
option=${1:---follow}
files=${2:-100000}
rounds=${3:-3}
changes=${4:-10000}
zantor=${ZANTOR:-$root/build/zantor}
work="$root/bench/work/follow"
rm -rf "$work"
mkdir -p "$work/tree"
"${CXX:-g++}" -std=c++20 -O2 -Wall -Wextra "$root/bench/follow_writer.cpp" -o "$work/follow_writer"
cat >"$work/zantor.cfg" <<CFG
SCAN $work/tree/*.*
EVENTLOG $work/events.log
DBNAME $work/zantor.idx
CFG
grep -m1 'model name' /proc/cpuinfo || true
echo "kernel $(uname -r), file system of the tree: $(stat -f -c %T "$work/tree")"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

burst() {  # the seconds of one writer's run in a fresh directory
  local d="$work/tree/r$1"
  rm -rf "$d"
  mkdir "$d"
  sync
  "$work/follow_writer" burst "$d" "$files"
}
best() { sort -n | head -1; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

without_all=$(for r in $(seq "$rounds"); do burst "w$r"; done)
without=$(best <<<"$without_all")
rm -rf "$work"/tree/*

"$zantor" "$option" "@$work/zantor.cfg" >"$work/follow.out" 2>&1 &
follower=$!
trap 'kill $follower 2>/dev/null || true' EXIT
until grep -q '"event":"follow"' "$work/events.log" 2>/dev/null; do sleep 0.1; done
with_all=$(for r in $(seq "$rounds"); do burst "f$r"; done)
with=$(best <<<"$with_all")
# The follower's events for the last round's files, once it has written them all.
last="$work/tree/rf$rounds/"
count() { grep -c "\"event\":\"$1\".*\"path\":\"$last" "$work/events.log" || true; }
prev=-1
while :; do
  now=$(wc -l <"$work/events.log")
  [ "$now" = "$prev" ] && break
  prev=$now
  sleep 1
done
created=$(count created)
modified=$(count modified)
overflows=$(grep -c '"event":"overflow"' "$work/events.log" || true)
hwm=$(awk '/VmHWM/ {print $2, $3}' "/proc/$follower/status")
rm -rf "$work"/tree/r*
mkdir "$work/tree/lat"
latency=$("$work/follow_writer" latency "$work/tree/lat" "$changes" "$work/events.log")
kill -TERM $follower
wait $follower || true
trap - EXIT

echo "writer of $files small files, best of $rounds: without the follower ${without} s, with ($option) ${with} s"
awk -v a="$with" -v b="$without" 'BEGIN { printf "ratio with / without: %.3f (goal <= 1.10)\n", a / b }'
awk -v a="$(median <<<"$with_all")" -v b="$(median <<<"$without_all")" \
  'BEGIN { printf "medians: without %.3f s, with %.3f s, ratio %.3f\n", b, a, a / b }'
echo "events for the last round's $files files: created $created, modified $modified; overflow events: $overflows"
echo "follower's peak memory (VmHWM): $hwm (goal < 64 MiB)"
echo "latency from a write to its line in the event log: $latency (goal p99 <= 1000 ms)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
