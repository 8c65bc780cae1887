#!/usr/bin/env bash
# What EVENTLOG costs: a run that finds N files added (1,000,000 by default) with its
# events appended to a file, against the same run without EVENTLOG, side by side. The
# goal: at most 1.10 times the run without.
#
#   bash bench/events.sh                the measurement over a million files
#   N=100000 ROUNDS=3 bash bench/events.sh
#                                       a smaller one
#
# The tree is N empty files, 16 to a directory, made once under bench/work/scale as
# scale.sh makes its trees (the million files are scale.sh's tree-1m). Before every timed
# run, untimed: the image of an empty tree is put in place of the job's image (so every
# file is added) and the event log is removed. Interleaved rounds, medians, wall time and
# CPU time (user + system); the listing goes to /dev/null.
#
# Settings (environment): N (1000000), ROUNDS (5), MAX_LOAD (1.5: wait until the
# one-minute load average is below it before starting).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
N="${N:-1000000}"
ROUNDS="${ROUNDS:-5}"
MAX_LOAD="${MAX_LOAD:-1.5}"
work="$repo/bench/work/scale"
say() { printf '%s\n' "$*" >&2; }
[ -x /usr/bin/time ] || { say "needs /usr/bin/time (Debian package time)"; exit 1; }

mkdir -p "$work/events"
say "Building zantor (Release)..."
cmake -S "$repo" -B "$work/events/build" -DCMAKE_BUILD_TYPE=Release -DZANTOR_TESTS=OFF >/dev/null
cmake --build "$work/events/build" -j"$(nproc)" >/dev/null
zantor="$work/events/build/zantor"

source "$repo/bench/trees.sh"
tree=tree-$N
[ "$N" = 1000000 ] && tree=tree-1m
make_tree "$tree" "$N" empty

# The image of an empty tree: what every timed run starts from.
ev="$work/events"
mkdir -p "$ev/empty"
for job in plain log; do
  printf 'DBNAME %s/%s.idx\nSCAN %s/%s/*\nMAXFILES 2000000\n' "$ev" "$job" "$work" "$tree" \
    >"$ev/$job.cfg"
done
printf 'EVENTLOG %s/events.jsonl\n' "$ev" >>"$ev/log.cfg"
printf 'DBNAME %s/empty.idx\nSCAN %s/empty/*\n' "$ev" "$ev" >"$ev/empty.cfg"
rm -f "$ev/empty.idx"
(cd "$ev" && setsid "$zantor" "@$ev/empty.cfg" </dev/null >/dev/null)

# One timed run of JOB from the empty image: "wall user+system".
timed() {
  cp "$ev/empty.idx" "$ev/$1.idx"
  rm -f "$ev/events.jsonl"
  sync
  (cd "$ev" && setsid /usr/bin/time -f '%e %U %S' -o "$ev/time.txt" \
    "$zantor" "@$ev/$1.cfg" </dev/null >/dev/null 2>&1) || true
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$ev/time.txt"
}

# One untimed run of each, to warm the cache, and a look that the events are all there.
timed plain >/dev/null
timed log >/dev/null
lines=$(wc -l <"$ev/events.jsonl")
[ "$lines" -eq $((N + 2)) ] || { say "the event log has $lines lines, not $((N + 2))"; exit 1; }
log_bytes=$(stat -c %s "$ev/events.jsonl")

side_by_side plain log
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.10 ? "within" : "over") }')

cat <<EOF
## EVENTLOG: $N files added

$(date -u +%Y-%m-%d), $(nproc) processors, load $load_start at the start and $load_end at
the end; $ROUNDS interleaved rounds, medians; the event log of a run: $((N + 2)) lines,
$log_bytes bytes.

| run | wall (s) | CPU (s) |
|---|---|---|
| without EVENTLOG | $wall_a | $cpu_a |
| with EVENTLOG to a file | $wall_b | $cpu_b |
| ratio | ${ratio}x | ${cpu_ratio}x |

The goal, at most 1.10x the wall time without: $verdict.
EOF
