#!/usr/bin/env bash
# What WATCH costs, side by side with the same runs without it:
#   - WATCH owner mode inode ctime mtime size target on the large tree (1,000,000 empty
#     files, scale.sh's tree-1m; 200,000 when that tree is not there): wall time, CPU time
#     and peak memory; the goal of a check run: at most 1.05 times the run without, and
#     at most 256 MiB;
#   - WATCH xattrs on 32,000 files: the goal at most 1.20 times the run without.
#
#   bash bench/watch.sh                       first runs (the walk) and check runs
#   MODES=first N=200000 ROUNDS=3 bash bench/watch.sh
#   WORK=/elsewhere/scale bash bench/watch.sh trees made by scale.sh in another place
#
# A first run walks the tree into a new image (the image is removed before each timed
# run); a check run walks it again, loads the previous image (a copy of the one the job's
# untimed first run made, put in place before each timed run) and compares. Interleaved
# rounds, medians of wall time, CPU time (user + system) and peak resident memory
# (/usr/bin/time -v's "Maximum resident set size"); the listings go to /dev/null.
#
# Settings (environment): MODES ("first check"), N (1000000 when WORK holds tree-1m,
# else 200000), ROUNDS (5), MAX_LOAD (1.5: wait until the one-minute load average is
# below it before each side-by-side), WORK (bench/work/scale: where the large tree is, or
# is made once, as scale.sh makes it; the small one is made in bench/work/watch).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
MODES="${MODES:-first check}"
ROUNDS="${ROUNDS:-5}"
MAX_LOAD="${MAX_LOAD:-1.5}"
work="${WORK:-$repo/bench/work/scale}"
if [ -z "${N:-}" ]; then
  N=200000
  [ -e "$work/tree-1m.complete" ] && N=1000000
fi
say() { printf '%s\n' "$*" >&2; }
[ -x /usr/bin/time ] || { say "needs /usr/bin/time (Debian package time)"; exit 1; }

out="$repo/bench/work/watch"
mkdir -p "$out" "$work"
say "Building zantor (Release)..."
cmake -S "$repo" -B "$out/build" -DCMAKE_BUILD_TYPE=Release -DZANTOR_TESTS=OFF >/dev/null
cmake --build "$out/build" -j"$(nproc)" >/dev/null
zantor="$out/build/zantor"

source "$repo/bench/trees.sh"
large=tree-$N
[ "$N" = 1000000 ] && large=tree-1m
make_tree "$large" "$N" empty
large_dir="$work/$large"
# The small tree is this script's own.
work="$out"
make_tree tree-32000 32000 empty
small_dir="$out/tree-32000"

# The jobs: a configuration each, an image of its own.
job_config() {  # JOB TREE [LINE]
  printf 'DBNAME %s/%s.idx\nSCAN %s/*\nMAXFILES 2000000\n%s' "$out" "$1" "$2" \
    "${3:+$3$'\n'}" >"$out/$1.cfg"
}
job_config plain "$large_dir"
job_config stat "$large_dir" "WATCH owner mode inode ctime mtime size target"
job_config plain32 "$small_dir"
job_config xattrs32 "$small_dir" "WATCH xattrs"

mode=first
# One timed run of JOB in the current mode: prints "wall user+system", and appends the
# peak resident memory (KiB) to JOB.rss.
timed() {
  if [ "$mode" = first ]; then
    rm -f "$out/$1.idx"
  else
    cp "$out/$1.first.idx" "$out/$1.idx"
  fi
  sync
  # Wall time from the clock's nanoseconds (time's is in hundredths, too coarse for the
  # small tree); CPU time and peak memory from time.
  local start end
  start=$(date +%s%N)
  (cd "$out" && setsid /usr/bin/time -f '%e %U %S %M' -o "$out/time.txt" \
    "$zantor" "@$out/$1.cfg" </dev/null >/dev/null 2>&1) || true
  end=$(date +%s%N)
  read -r wall user system rss <"$out/time.txt"
  echo "$rss" >>"$out/$1.rss"
  awk -v ns="$((end - start))" -v u="$user" -v s="$system" \
    'BEGIN { printf "%.4f %.2f\n", ns / 1e9, u + s }'
}
rss_median() { median <"$out/$1.rss" | awk '{ printf "%.1f", $1 / 1024 }'; }

# Each job's first run, untimed: the images of the check runs, and a warm cache.
for job in plain stat plain32 xattrs32; do
  rm -f "$out/$job.idx"
  (cd "$out" && setsid "$zantor" "@$out/$job.cfg" </dev/null >/dev/null 2>&1) ||
    { say "the first run of $job failed"; exit 1; }
  cp "$out/$job.idx" "$out/$job.first.idx"
done
size_of() { stat -c %s "$out/$1.first.idx"; }

cat <<EOF
## WATCH: what recording the watched properties costs

$(date -u +%Y-%m-%d), $(nproc) processors; $ROUNDS interleaved rounds, medians. Large tree:
$N empty files ($large); small tree: 32,000 empty files. Images of a first run:
$(size_of plain) bytes without WATCH, $(size_of stat) with WATCH owner ... target on the
large tree; $(size_of plain32) and $(size_of xattrs32) bytes with WATCH xattrs on the small one.$(
  [ "$(size_of plain)" = "$(size_of stat)" ] &&
    printf '\n%s' "This build keeps no records in the image: its check runs compare nothing watched.")

| run | without (s) | with (s) | wall ratio | CPU without (s) | CPU with (s) | CPU ratio | peak without (MiB) | peak with (MiB) | goal |
|---|---|---|---|---|---|---|---|---|---|
EOF
row() {  # LABEL A B GOAL
  rm -f "$out/$2.rss" "$out/$3.rss"
  side_by_side "$2" "$3"
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$wall_a" "$wall_b" \
    "$ratio" "$cpu_a" "$cpu_b" "$cpu_ratio" "$(rss_median "$2")" "$(rss_median "$3")" "$4"
  say "  load $load_start at the start, $load_end at the end"
}
for mode in $MODES; do
  row "$mode run, $N files, WATCH owner mode inode ctime mtime size target" plain stat \
    "check: ≤ 1.05x, ≤ 256 MiB"
  row "$mode run, 32,000 files, WATCH xattrs" plain32 xattrs32 "check: ≤ 1.20x"
done
