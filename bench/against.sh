#!/usr/bin/env bash
# zantor against an earlier build of itself, side by side: the check runs of scale.sh
# (32,000 files with sizes, 100,000 and 1,000,000 empty files, warm), the CRCSCAN * run
# over the 32,000 files (warm), the CPU time (user + system) of each, and the peak
# resident memory of a check run over the million files. For a change that must cost
# nothing: every figure of NEW should be within a few per cent of BASE.
#
#   bash bench/against.sh BASE_BINARY NEW_BINARY
#
# Both are check runs of their own images (made by an untimed first run) over the same
# trees (bench/work/scale, made as scale.sh makes them). Interleaved rounds, medians:
# ROUNDS (7), BIG_ROUNDS (5, the million files), MAX_LOAD (as in scale.sh, default 1.5),
# JOBS (some of "z32 c32 z100 z1m", default all), QUICK=1 for small trees and one round.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
base=$(realpath "$1")
new=$(realpath "$2")
ROUNDS="${ROUNDS:-7}"
BIG_ROUNDS="${BIG_ROUNDS:-5}"
MAX_LOAD="${MAX_LOAD:-1.5}"
work="$repo/bench/work/scale"
n32=32000 n100=100000 n1m=1000000
if [ -n "${QUICK:-}" ]; then
  n32=1600 n100=5000 n1m=20000 ROUNDS=1 BIG_ROUNDS=1
  work="$repo/bench/work/scale-quick"
fi
say() { printf '%s\n' "$*" >&2; }
[ -x /usr/bin/time ] || { say "needs /usr/bin/time (Debian package time)"; exit 1; }
mkdir -p "$work/against"
source "$repo/bench/trees.sh"
make_tree tree-32k $n32 sized
make_tree tree-100k $n100 empty
make_tree tree-1m $n1m empty

read -r -a jobs <<<"${JOBS:-z32 c32 z100 z1m}"
declare -A tree=([z32]=tree-32k [c32]=tree-32k [z100]=tree-100k [z1m]=tree-1m)
declare -A extra=([z32]="" [c32]=$'CRCSCAN *\n' [z100]="" [z1m]="")
for who in base new; do
  for job in "${jobs[@]}"; do
    cfg="$work/against/$who-$job.cfg"
    printf 'DBNAME %s/against/%s-%s.idx\nSCAN %s/%s/*\nMAXFILES 2000000\n%s' \
      "$work" "$who" "$job" "$work" "${tree[$job]}" "${extra[$job]}" >"$cfg"
    rm -f "$work/against/$who-$job.idx"
    bin=$base; [ "$who" = new ] && bin=$new
    (cd "$work/against" && setsid "$bin" "@$cfg" </dev/null >/dev/null)
  done
done

wait_for_quiet
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# One timed run: "wall user+system peak-KiB".
timed() {  # timed WHO JOB
  local bin=$base
  [ "$1" = new ] && bin=$new
  (cd "$work/against" && setsid /usr/bin/time -f '%e %U %S %M' -o "$work/against/time.txt" \
    "$bin" "@$work/against/$1-$2.cfg" </dev/null >/dev/null 2>&1) || true
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/against/time.txt"
}

declare -A wall cpu peak
for job in "${jobs[@]}"; do
  rounds=$ROUNDS
  [ "$job" = z1m ] && rounds=$BIG_ROUNDS
  timed base "$job" >/dev/null  # warm the cache for both
  timed new "$job" >/dev/null
  for ((r = 0; r < rounds; r++)); do
    for who in base new; do
      read -r w c m < <(timed "$who" "$job")
      wall[$who-$job]+="$w " cpu[$who-$job]+="$c " peak[$who-$job]+="$m "
    done
  done
  for who in base new; do
    say "  $who $job: wall ${wall[$who-$job]}| cpu ${cpu[$who-$job]}| KiB ${peak[$who-$job]}"
  done
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }
declare -A what=([z32]="check run, $n32 files" [c32]="\`CRCSCAN *\` run, $n32 files"
  [z100]="check run, $n100 files" [z1m]="check run, $n1m files")
echo "zantor against an earlier build, interleaved, medians ($ROUNDS rounds; $BIG_ROUNDS for $n1m files), warm."
echo "Load average at the start: $load_start; at the end: $load_end."
echo
echo "| Job | Figure | Base | New | New ÷ base |"
echo "|---|---|---:|---:|---:|"
for job in "${jobs[@]}"; do
  for fig in wall cpu; do
    declare -n f=$fig
    b=$(printf '%s\n' ${f[base-$job]} | median)
    n=$(printf '%s\n' ${f[new-$job]} | median)
    unit="s wall"; [ "$fig" = cpu ] && unit="s CPU (user + system)"
    echo "| ${what[$job]} | $unit | $b | $n | $(ratio "$n" "$b") |"
  done
done
if [ -n "${peak[base-z1m]:-}" ]; then
  b=$(printf '%s\n' ${peak[base-z1m]} | median)
  n=$(printf '%s\n' ${peak[new-z1m]} | median)
  echo "| check run, $n1m files | peak RSS, KiB | $b | $n | $(ratio "$n" "$b") |"
fi
