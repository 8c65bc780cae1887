#!/usr/bin/env bash
# What BASELINE costs over a large tree (1,000,000 empty files, scale.sh's tree-1m, made
# once under WORK when it is not there), and what zantor --pending costs:
#   - a check run with BASELINE ÷ the same check run without: goal ≤ 1.25;
#   - zantor --pending ÷ a check run with BASELINE: goal ≤ 0.5.
# Prints the two ratios (medians of wall time over interleaved rounds).
#
#   bash bench/baseline.sh
#   N=200000 ROUNDS=3 bash bench/baseline.sh     a smaller tree of its own
#
# Settings (environment): N (1000000), ROUNDS (5), MAX_LOAD (4: wait until the one-minute
# load average is below it), WORK (bench/work/scale).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
N="${N:-1000000}"
ROUNDS="${ROUNDS:-5}"
MAX_LOAD="${MAX_LOAD:-4}"
work="${WORK:-$repo/bench/work/scale}"
say() { printf '%s\n' "$*" >&2; }

out="$repo/bench/work/baseline"
mkdir -p "$out" "$work"
say "Building zantor (Release)..."
cmake -S "$repo" -B "$out/build" -DCMAKE_BUILD_TYPE=Release -DZANTOR_TESTS=OFF >/dev/null
cmake --build "$out/build" -j"$(nproc)" >/dev/null
zantor="$out/build/zantor"

source "$repo/bench/trees.sh"
tree=tree-$N
[ "$N" = 1000000 ] && tree=tree-1m
make_tree "$tree" "$N" empty
dir="$work/$tree"

job_config() {  # JOB [LINE]
  printf 'DBNAME %s/%s.idx\nSCAN %s/*\nMAXFILES 2000000\nCHANGESTATUS 3\n%s' "$out" "$1" "$dir" \
    "${2:+$2$'\n'}" >"$out/$1.cfg"
}
job_config plain
job_config base "BASELINE $out/base.znt"

# First runs, untimed: the images (and the baseline) of the check runs, and a warm cache.
rm -f "$out"/*.idx "$out/base.znt"
for job in plain base; do
  (cd "$out" && setsid "$zantor" "@$out/$job.cfg" </dev/null >/dev/null 2>&1) ||
    { say "the first run of $job failed"; exit 1; }
done

seconds() {  # COMMAND...: the wall time of one run, in seconds
  local start end
  start=$(date +%s%N)
  (cd "$out" && setsid "$@" </dev/null >/dev/null 2>&1) || true
  end=$(date +%s%N)
  awk -v ns="$((end - start))" 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

wait_for_quiet
: >"$out/plain.t"
: >"$out/base.t"
: >"$out/pending.t"
for ((r = 1; r <= ROUNDS; r++)); do
  seconds "$zantor" "@$out/plain.cfg" >>"$out/plain.t"
  seconds "$zantor" "@$out/base.cfg" >>"$out/base.t"
  seconds "$zantor" --pending "@$out/base.cfg" >>"$out/pending.t"
  say "  round $r of $ROUNDS"
done
plain=$(median <"$out/plain.t")
base=$(median <"$out/base.t")
pending=$(median <"$out/pending.t")
printf 'BASELINE over %s files, %s rounds, medians of wall time:\n' "$N" "$ROUNDS"
printf '  check run without BASELINE  %8.3f s\n' "$plain"
printf '  check run with BASELINE     %8.3f s\n' "$base"
printf '  zantor --pending            %8.3f s\n' "$pending"
awk -v a="$base" -v b="$plain" 'BEGIN { printf "check run with BASELINE / without: %.3f (goal <= 1.25)\n", a / b }'
awk -v a="$pending" -v b="$base" 'BEGIN { printf "--pending / check run with BASELINE: %.3f (goal <= 0.5)\n", a / b }'
