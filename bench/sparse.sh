#!/usr/bin/env bash
# Checksum of a sparse file.
#
# Makes (once) a tree under bench/work/sparse-tree holding one 64 GiB sparse file with
# a few 4 KiB blocks of data (at the start, at 1, 17 and 40 GiB and at the end) and a
# small ordinary file, then times, side by side in each round, first runs of zantor
# over it with "CRCSCAN *" and without checksums, and prints the medians and their
# difference: what the checksum of 64 GiB of mostly holes costs. Target: milliseconds
# (at most 50 ms), where reading the whole file would take minutes. The file system of
# bench/work must keep holes (ext4, XFS, Btrfs, tmpfs do); the script says when it
# does not.
#
# Usage: bench/sparse.sh [ZANTOR_BINARY] [RUNS]   (defaults: build/zantor, 21)
# Everything it writes stays in bench/work.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zantor=$(readlink -f "${1:-$root/build/zantor}")
runs=${2:-21}
work="$root/bench/work"
tree="$work/sparse-tree"
file="$tree/sparse.bin"
[ -x "$zantor" ] || { echo "no zantor binary at $zantor (build first)"; exit 1; }
mkdir -p "$tree"
cd "$work"

if [ ! -e "$tree/.complete" ]; then
  rm -f "$file"
  truncate -s 64G "$file"
  for gib in 0 1 17 40; do
    head -c 4096 /dev/urandom | dd of="$file" bs=4096 seek=$((gib * 262144)) conv=notrunc status=none
  done
  head -c 4096 /dev/urandom | dd of="$file" bs=4096 seek=$((64 * 262144 - 1)) conv=notrunc status=none
  echo "small ordinary file" >"$tree/small.txt"
  touch "$tree/.complete"
fi
apparent=$(stat -c %s "$file")
allocated=$(du -k "$file" | cut -f1)
if ((allocated * 1024 >= apparent)); then
  echo "The file system of $work keeps no holes: the file takes its whole length."
  exit 1
fi

printf 'DBNAME %s/sparse.idx\nSCAN %s/*\nCRCSCAN *\n' "$work" "$tree" >"$work/sparse-crc.cfg"
printf 'DBNAME %s/sparse.idx\nSCAN %s/*\n' "$work" "$tree" >"$work/sparse-nocrc.cfg"

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds
run_zantor() {
  rm -f "$work/sparse.idx" "$work/diffdata.znt"
  "$zantor" "@$1" >"$work/sparse.out" </dev/null
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run_zantor "$work/sparse-crc.cfg" || { echo "zantor failed:"; cat "$work/sparse.out"; exit 1; }
crc_t=() plain_t=()
for ((i = 0; i < runs; i++)); do
  start=$(now); run_zantor "$work/sparse-crc.cfg"; end=$(now); crc_t+=($((end - start)))
  start=$(now); run_zantor "$work/sparse-nocrc.cfg"; end=$(now); plain_t+=($((end - start)))
done
ms() { printf '%s\n' "$@" | median | awk '{ printf "%.2f", $1 / 1000 }'; }
crc_ms=$(ms "${crc_t[@]}")
plain_ms=$(ms "${plain_t[@]}")

# The checksum the run stored: the image's third record (".complete", "small.txt",
# "sparse.bin" in name order), 82 + 2 * 17 bytes in, holds crc at +12 and attrib at +16.
run_zantor "$work/sparse-crc.cfg"
crc=$(od -An -tx4 -j $((82 + 34 + 12)) -N4 "$work/sparse.idx" | tr -d ' ')
attrib=$(od -An -tx1 -j $((82 + 34 + 16)) -N1 "$work/sparse.idx" | tr -d ' ')
[ "$attrib" = "80" ] || { echo "sparse.bin got no checksum (attribute byte $attrib)"; exit 1; }

echo "File: $((apparent >> 30)) GiB long, $allocated KiB allocated; $runs rounds, medians"
echo "  CRC-32 of sparse.bin: $crc"
printf '  %-40s %8s ms\n' "zantor, first run, CRCSCAN *" "$crc_ms" \
  "zantor, first run, no checksums" "$plain_ms"
awk -v c="$crc_ms" -v p="$plain_ms" 'BEGIN {
  d = c - p
  printf "  checksums of the sparse file and the small one: %.2f ms (target at most 50 ms): %s\n", d, d <= 50 ? "met" : "NOT met"
}'
