#!/usr/bin/env bash
# Scan speed and memory.
#
# Builds (once) a tree of 32,000 files in 2,000 directories under bench/work, then
# times first runs of zantor without checksums against
#   find TREE -printf '%s %T@ %p\n' >/dev/null
# over the same tree, alternating, and prints the medians and their ratio (target: at
# most 1.2). Then it reports the peak memory of a run over 32,766 files, the most a run
# takes without MAXFILES (target: under 16 MiB); bench/scale.sh measures larger runs.
#
# Usage: bench/scan.sh [ZANTOR_BINARY] [RUNS]   (defaults: build/zantor, 7)
# Everything it writes stays in bench/work: the trees, the configuration files, the
# image (DBNAME) and the change data file (the runs start there).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zantor=$(readlink -f "${1:-$root/build/zantor}")
runs=${2:-7}
work="$root/bench/work"
[ -x "$zantor" ] || { echo "no zantor binary at $zantor (build first)"; exit 1; }
mkdir -p "$work"
cd "$work"

# A tree of `dirs` x `per` files: dirs/50 top directories of 50 subdirectories each,
# plus `extra` files at the top. Built once; a marker tells that it is complete.
make_tree() {
  local tree=$1 tops=$2 per=$3 extra=$4
  [ -e "$tree/.complete" ] && return
  rm -rf "$tree"
  echo "Building $tree..."
  local t s
  for ((t = 0; t < tops; t++)); do
    for ((s = 0; s < 50; s++)); do
      local d="$tree/dir$t/sub$s"
      mkdir -p "$d"
      (cd "$d" && eval "touch file{1..$per}.dat")
    done
  done
  if ((extra > 0)); then (cd "$tree" && eval "touch top{1..$extra}.txt"); fi
  touch "$tree/.complete"  # a hidden file: scanned as well, counted in the totals
}

make_tree "$work/tree" 40 16 0           # 2,000 directories, 32,000 files (+1)
make_tree "$work/tree-max" 40 16 765     # 32,000 + 765 + the marker: 32,766 files

count=$(find "$work/tree" -type f | wc -l)
count_max=$(find "$work/tree-max" -type f | wc -l)
dirs=$(find "$work/tree" -type d | wc -l)

printf 'DBNAME %s/zantor.idx\nSCAN %s/tree/*\n' "$work" "$work" >"$work/scan.cfg"
printf 'DBNAME %s/zantor-max.idx\nSCAN %s/tree-max/*\n' "$work" "$work" >"$work/scan-max.cfg"

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds

# A first run: no image yet.
run_zantor() {
  rm -f "$work/zantor.idx" "$work/diffdata.znt"
  "$zantor" "@$work/scan.cfg" >"$work/zantor.out" </dev/null
}
run_find() { find "$work/tree" -printf '%s %T@ %p\n' >/dev/null; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Warm the caches once, untimed.
run_find
run_zantor || { echo "zantor failed:"; cat "$work/zantor.out"; exit 1; }
if [ ! -e "$work/zantor.idx" ]; then
  echo "Note: this build writes no image yet; the times cover what it does (scan and sort)."
fi

zantor_times=()
find_times=()
for ((i = 0; i < runs; i++)); do
  start=$(now); run_zantor; end=$(now); zantor_times+=($((end - start)))
  start=$(now); run_find; end=$(now); find_times+=($((end - start)))
done
zantor_ms=$(printf '%s\n' "${zantor_times[@]}" | median | awk '{ printf "%.1f", $1 / 1000 }')
find_ms=$(printf '%s\n' "${find_times[@]}" | median | awk '{ printf "%.1f", $1 / 1000 }')

echo "Tree: $count files in $dirs directories; $runs runs each, medians"
printf '  %-40s %8s ms\n' "zantor, first run, no checksums" "$zantor_ms"
printf '  %-40s %8s ms\n' "find -printf '%s %T@ %p\\n'" "$find_ms"
awk -v z="$zantor_ms" -v f="$find_ms" \
  'BEGIN { r = z / f; printf "  ratio zantor/find: %.2fx (target at most 1.20x): %s\n", r, r <= 1.2 ? "met" : "NOT met" }'

# Peak memory over the most files a run takes without MAXFILES.
if [ -x /usr/bin/time ]; then
  rm -f "$work/zantor-max.idx" "$work/diffdata.znt"
  status=0
  /usr/bin/time -v "$zantor" "@$work/scan-max.cfg" >"$work/zantor-max.out" 2>"$work/time.out" </dev/null || status=$?
  kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.out")
  echo "Peak memory, $count_max files (exit status $status):"
  awk -v k="$kib" 'BEGIN { m = k / 1024; printf "  zantor: %.1f MiB (target under 16 MiB): %s\n", m, m < 16 ? "met" : "NOT met" }'
  find_kib=$( { /usr/bin/time -v find "$work/tree-max" -printf '%s %T@ %p\n' >/dev/null; } 2>&1 |
    awk -F': ' '/Maximum resident set size/ { print $2 }')
  awk -v k="$find_kib" 'BEGIN { printf "  find:   %.1f MiB\n", k / 1024 }'
else
  echo "Peak memory: /usr/bin/time is missing (install the 'time' package)"
fi
