#!/usr/bin/env bash
# Checksum speed.
#
# Builds (once) a tree of 32,000 files with contents under bench/work/crc-tree: 2,000
# directories of 16 files each, 256 bytes to 8 KiB per file, and two directories of
# 1.5 MiB files that take the block-by-block path; about 190 MB in all. Then times,
# side by side in each round, with warm caches:
#   zantor, first run, with "CRCSCAN *"
#   zantor, first run, without checksums
#   xargs -0 cat > /dev/null over the same files
# and prints the medians. Targets: the checksum pass (the difference of the two runs)
# at most 1.3x the plain read by cat, and the whole run with checksums at most 0.6x
# the cat.
#
# The CRC-32 kernels alone, in memory: bench/crc_kernel.sh.
#
# Usage: bench/crc.sh [ZANTOR_BINARY] [RUNS]   (defaults: build/zantor, 7)
# Everything it writes stays in bench/work.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zantor=$(readlink -f "${1:-$root/build/zantor}")
runs=${2:-7}
work="$root/bench/work"
tree="$work/crc-tree"
[ -x "$zantor" ] || { echo "no zantor binary at $zantor (build first)"; exit 1; }
mkdir -p "$work"
cd "$work"

if [ ! -e "$tree/.complete" ]; then
  rm -rf "$tree"
  echo "Building $tree..."
  head -c $((16 * 1572864)) /dev/urandom >"$work/crc-blob"
  for ((k = 0; k < 2000; k++)); do
    d="$tree/dir$((k / 50))/sub$((k % 50))"
    mkdir -p "$d"
    if ((k % 1000 == 999)); then size=1572864; else size=$((256 + (k * 7919) % 7937)); fi
    head -c $((16 * size)) "$work/crc-blob" | split -b "$size" -d -a 2 - "$d/file"
  done
  rm -f "$work/crc-blob"
  touch "$tree/.complete"
fi
find "$tree" -type f -print0 >"$work/crc-files"
count=$(tr -cd '\0' <"$work/crc-files" | wc -c)
bytes=$(du -sb "$tree" | cut -f1)

printf 'DBNAME %s/crc.idx\nSCAN %s/*\nCRCSCAN *\n' "$work" "$tree" >"$work/crc.cfg"
printf 'DBNAME %s/crc.idx\nSCAN %s/*\n' "$work" "$tree" >"$work/nocrc.cfg"

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds
# First runs: no image yet, so both do the same work apart from the checksums.
run_zantor() {
  rm -f "$work/crc.idx" "$work/diffdata.znt"
  "$zantor" "@$1" >"$work/crc.out" </dev/null
}
run_cat() { xargs -0 cat <"$work/crc-files" >/dev/null; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Warm the caches once, untimed.
run_cat
run_zantor "$work/crc.cfg" || { echo "zantor failed:"; cat "$work/crc.out"; exit 1; }
grep -q "Calculating CRC data" "$work/crc.out" || echo "Note: this build computes no checksums."

crc_t=() plain_t=() cat_t=()
for ((i = 0; i < runs; i++)); do
  start=$(now); run_zantor "$work/crc.cfg"; end=$(now); crc_t+=($((end - start)))
  start=$(now); run_zantor "$work/nocrc.cfg"; end=$(now); plain_t+=($((end - start)))
  start=$(now); run_cat; end=$(now); cat_t+=($((end - start)))
done
ms() { printf '%s\n' "$@" | median | awk '{ printf "%.1f", $1 / 1000 }'; }
crc_ms=$(ms "${crc_t[@]}")
plain_ms=$(ms "${plain_t[@]}")
cat_ms=$(ms "${cat_t[@]}")

echo "Tree: $count files, $((bytes / 1000000)) MB; $runs rounds, medians, warm cache"
printf '  %-40s %8s ms\n' "zantor, first run, CRCSCAN *" "$crc_ms" \
  "zantor, first run, no checksums" "$plain_ms" "xargs -0 cat > /dev/null" "$cat_ms"
awk -v c="$crc_ms" -v p="$plain_ms" -v x="$cat_ms" 'BEGIN {
  pass = c - p; r1 = pass / x; r2 = c / x
  printf "  checksum pass %.1f ms = %.2fx the plain read (target at most 1.30x): %s\n", pass, r1, r1 <= 1.3 ? "met" : "NOT met"
  printf "  whole run with checksums = %.2fx xargs cat (target at most 0.60x): %s\n", r2, r2 <= 0.6 ? "met" : "NOT met"
}'
