#!/usr/bin/env bash
# Strong hashes: zantor with `CRCSCAN *` and `HASH sha256` against the tools a user would
# reach for, over the 32,000 files with sizes of scale.sh (bench/work/scale/tree-32k),
# warm, side by side:
#   zantor      a check run (its image made by an untimed first run) that reads every
#               file once for its CRC-32 and its SHA-256
#   hashdeep    hashdeep -c sha256 -r TREE                            (package hashdeep)
#   xargs       find TREE -type f -print0 | xargs -0 -P2 sha256sum    (a user's first try)
# ROUNDS interleaved rounds, medians of wall and CPU (user + system) time. Targets: zantor
# at least 3x faster than hashdeep and at least 2x faster than the xargs pipeline (wall).
#
#   bash bench/hash.sh [ZANTOR_BINARY]   (default: build-release/zantor)
#
# Settings (environment): ROUNDS (7), MAX_LOAD (1.5: wait until the one-minute load
# average is below it before starting), ALGORITHM (sha256; sha512 compares HASH sha512
# with hashdeep -c sha512 and sha512sum). Everything it writes stays in bench/work.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
zantor=$(realpath "${1:-$repo/build-release/zantor}")
ROUNDS="${ROUNDS:-7}"
MAX_LOAD="${MAX_LOAD:-1.5}"
ALGORITHM="${ALGORITHM:-sha256}"
work="$repo/bench/work/scale"
say() { printf '%s\n' "$*" >&2; }
[ -x "$zantor" ] || { say "no zantor binary at $zantor (build first)"; exit 1; }
[ -x /usr/bin/time ] || { say "needs /usr/bin/time (Debian package time)"; exit 1; }
command -v hashdeep >/dev/null || { say "needs hashdeep (Debian package hashdeep)"; exit 1; }
mkdir -p "$work/hash"
source "$repo/bench/trees.sh"
make_tree tree-32k 32000 sized
tree="$work/tree-32k"

cfg="$work/hash/hash.cfg"
printf 'DBNAME %s/hash/hash.idx\nSCAN %s/*\nCRCSCAN *\nHASH %s\n' "$work" "$tree" "$ALGORITHM" >"$cfg"
rm -f "$work/hash/hash.idx"
(cd "$work/hash" && "$zantor" "@$cfg" </dev/null >"$work/hash/first.out") ||
  { say "zantor's first run failed:"; cat "$work/hash/first.out" >&2; exit 1; }

# One timed run of a job: "wall user+system".
run_job() {
  case "$1" in
    zantor) cd "$work/hash" && "$zantor" "@$cfg" </dev/null >/dev/null ;;
    hashdeep) hashdeep -c "$ALGORITHM" -r "$tree" >/dev/null ;;
    xargs) find "$tree" -type f -print0 | xargs -0 -P2 "${ALGORITHM}sum" >/dev/null ;;
  esac
}
export -f run_job
export work cfg zantor tree ALGORITHM
timed() {
  /usr/bin/time -f '%e %U %S' -o "$work/hash/time.txt" bash -c 'run_job "$0"' "$1" || true
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/hash/time.txt"
}

jobs=(zantor hashdeep xargs)
for job in "${jobs[@]}"; do timed "$job" >/dev/null; done  # warm the cache for all
wait_for_quiet
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A walls cpus
for ((r = 0; r < ROUNDS; r++)); do
  for job in "${jobs[@]}"; do
    read -r w c < <(timed "$job")
    walls[$job]+="$w " cpus[$job]+="$c "
  done
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
for job in "${jobs[@]}"; do say "  $job: wall ${walls[$job]}| cpu ${cpus[$job]}"; done

bytes=$(du -sb "$tree" | cut -f1)
declare -A wall cpu
for job in "${jobs[@]}"; do
  wall[$job]=$(printf '%s\n' ${walls[$job]} | median)
  cpu[$job]=$(printf '%s\n' ${cpus[$job]} | median)
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "Strong hashes ($ALGORITHM) of 32,000 files ($((bytes / 1048576)) MiB), warm, $(nproc) processors;"
echo "$ROUNDS interleaved rounds, medians. Load average at the start: $load_start; at the end: $load_end."
echo
echo "| Command | Wall, s | CPU, s | Wall ÷ zantor's |"
echo "|---|---:|---:|---:|"
echo "| zantor, \`CRCSCAN *\`, \`HASH $ALGORITHM\` (check run) | ${wall[zantor]} | ${cpu[zantor]} | 1.00 |"
echo "| \`hashdeep -c $ALGORITHM -r TREE\` | ${wall[hashdeep]} | ${cpu[hashdeep]} | $(ratio "${wall[hashdeep]}" "${wall[zantor]}") |"
echo "| \`find TREE -type f -print0 \| xargs -0 -P2 ${ALGORITHM}sum\` | ${wall[xargs]} | ${cpu[xargs]} | $(ratio "${wall[xargs]}" "${wall[zantor]}") |"
echo
echo "Targets: hashdeep ÷ zantor at least 3, xargs ÷ zantor at least 2."
