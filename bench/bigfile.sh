#!/usr/bin/env bash
# One large file's checksum: a check run with "CRCSCAN *" over a tree that holds one file
# of 2 GiB of random bytes, side by side with `cat FILE > /dev/null`, warm and cold; and
# (WAYS=1) bench/read_ways.cpp over the same file: each way of reading it for its CRC-32
# on one thread. Goal: the check run at most 1.5 times the cat, warm.
#
#   bash bench/bigfile.sh
#   ROUNDS=3 COLD_ROUNDS=1 WAYS=0 bash bench/bigfile.sh     a quick look
#
# Warm comes in two states of the file's pages, which read at very different speeds:
#   written  the pages the writing left in the page cache: the file is written anew
#            (from /dev/urandom, about 5 s) at the start of every run of the script;
#   read     the pages that reading from the disk brought in: the file's pages dropped
#            and the file read once by cat.
# Cold: before each timed command `dd iflag=nocache count=0` drops the file's pages from
# the page cache (that file's alone, so the rest of the machine keeps its cache), and the
# read comes from the disk (or from whatever cache lies below this machine's kernel).
#
# Everything stays under bench/work/bigfile (not in git): the tree, tree/big.bin, the
# configuration and the image. The first run (no image yet) is timed once; the check
# runs that follow find the image of the run before and an unchanged tree, so each reads
# the file again for its checksum. A measurement is ROUNDS interleaved rounds of the
# check run and the cat, each after an untimed one, without a terminal (setsid), output
# discarded; figures are medians, the ratio a ratio of medians.
#
# Settings (environment): ROUNDS (7), COLD_ROUNDS (3; 0 leaves cold out), MIB (2048,
# the file's length), WAYS (1: run read_ways too), MAX_LOAD (1.5: wait until the
# one-minute load average is below it before each side-by-side).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
ROUNDS="${ROUNDS:-7}"
COLD_ROUNDS="${COLD_ROUNDS:-3}"
MIB="${MIB:-2048}"
WAYS="${WAYS:-1}"
MAX_LOAD="${MAX_LOAD:-1.5}"
work="$repo/bench/work/bigfile"
say() { printf '%s\n' "$*" >&2; }
[ -x /usr/bin/time ] || { say "needs /usr/bin/time (Debian package time)"; exit 1; }

mkdir -p "$work"
say "Building zantor (Release) and read_ways..."
cmake -S "$repo" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DZANTOR_TESTS=OFF >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
zantor="$work/build/zantor"
"${CXX:-g++}" -std=c++20 -O2 -Wall -Wextra -I"$repo/src" \
  "$repo/bench/read_ways.cpp" "$repo/src/codec/crc32.cpp" -ldeflate -o "$work/read_ways"

# --- The file -------------------------------------------------------------------------------
tree="$work/tree"
file="$tree/big.bin"
say "Writing $file: $MIB MiB of random bytes..."
rm -rf "$tree" "$work"/ways-*.txt
mkdir -p "$tree"
head -c $((MIB * 1048576)) /dev/urandom >"$file"
sync "$file"
printf 'DBNAME %s/big.idx\nSCAN %s/*\nCRCSCAN *\n' "$work" "$tree" >"$work/big.cfg"

# --- Timing ---------------------------------------------------------------------------------
source "$repo/bench/trees.sh"
cold=""
drop_file() { dd if="$file" iflag=nocache count=0 status=none; }
# One timed run of JOB: prints "wall user+system" in seconds.
timed() {
  local cmd start end
  case "$1" in
    zantor) cmd="exec $zantor @$work/big.cfg" ;;
    cat) cmd="exec cat $file" ;;
  esac
  [ -n "$cold" ] && drop_file
  start=$EPOCHREALTIME
  (cd "$work" && setsid /usr/bin/time -f '%U %S' -o "$work/time.txt" bash -c "$cmd" \
    </dev/null >/dev/null 2>&1) || true
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" '{ printf "%.4f %.3f\n", b - a, $1 + $2 }' "$work/time.txt"
}

say "First run (no image yet)..."
rm -f "$work/big.idx"
read -r first_wall first_cpu < <(timed zantor)
# The image's one record, big.bin's (after the 82-byte header; the attribute byte at +16),
# must say it holds a checksum, or the runs time nothing.
attrib=$(od -An -tx1 -j $((82 + 16)) -N1 "$work/big.idx" | tr -d ' ')
[ "$attrib" = "80" ] || say "Note: big.bin got no checksum in the image (attribute byte $attrib)."

# warm STATE: the side by side in the file's pages as they are now; its figures go to
# the array named STATE.
warm() {
  say "Warm, pages $1, $ROUNDS rounds:"
  timed zantor >/dev/null
  timed cat >/dev/null
  side_by_side cat zantor
  local -n figures=$1
  figures=("$wall_b" "$wall_a" "$ratio" "$cpu_b" "$cpu_a" "$cpu_ratio" "$load_start" "$load_end")
}
ways() {  # ways STATE ROUNDS COLD_ROUNDS
  [ "$WAYS" = 1 ] || return 0
  say "read_ways, pages $1..."
  {
    echo "Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
    "$work/read_ways" "$file" "$2" "$3"
    echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  } >"$work/ways-$1.txt"
}

warm written
ways written "$ROUNDS" 0
drop_file
cat "$file" >/dev/null
warm read
ways read "$ROUNDS" 0
if [ "$COLD_ROUNDS" -gt 0 ]; then
  say "Cold (the file's pages dropped before each), $COLD_ROUNDS rounds:"
  cold=yes
  saved_rounds=$ROUNDS
  ROUNDS=$COLD_ROUNDS
  side_by_side cat zantor
  ROUNDS=$saved_rounds
  cold=""
  coldf=("$wall_b" "$wall_a" "$ratio" "$cpu_b" "$cpu_a" "$cpu_ratio" "$load_start" "$load_end")
  ways cold 0 "$COLD_ROUNDS"
fi

# --- Results --------------------------------------------------------------------------------
show() {  # show TITLE ARRAY ROUNDS
  local -n f=$2
  echo "$1, $3 rounds, medians (load average ${f[6]}; at the end: ${f[7]}):"
  printf '  %-34s %7.3f s wall %7.3f s CPU\n' "zantor check run, CRCSCAN *" "${f[0]}" "${f[3]}" \
    "cat FILE > /dev/null" "${f[1]}" "${f[4]}"
  awk -v r="${f[2]}" -v c="${f[5]}" 'BEGIN { printf "  zantor / cat: %.2fx wall, %.2fx CPU\n", r, c }'
}
echo "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(nproc) processors;" \
  "$(uname -sr); zantor at commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "File: $MIB MiB of random bytes on $(df -PT "$work" | awk 'NR == 2 { print $2 " " $1 }')"
echo "First run (no image, pages written): $first_wall s wall, $first_cpu s CPU"
show "Warm, pages written" written "$ROUNDS"
show "Warm, pages read from the disk" read "$ROUNDS"
awk -v a="${written[2]}" -v b="${read[2]}" 'BEGIN {
  m = a > b ? a : b
  printf "Goal, warm: zantor at most 1.50x cat: %s (%.2fx at the worst)\n", m <= 1.5 ? "met" : "NOT met", m }'
[ "$COLD_ROUNDS" -gt 0 ] && show "Cold" coldf "$COLD_ROUNDS"
if [ "$WAYS" = 1 ]; then
  for state in written read cold; do
    [ -e "$work/ways-$state.txt" ] || continue
    echo
    case $state in
      written) echo "Ways of reading (bench/read_ways.cpp), warm, pages written:" ;;
      read) echo "Ways of reading (bench/read_ways.cpp), warm, pages read from the disk:" ;;
      cold) echo "Ways of reading (bench/read_ways.cpp), cold:" ;;
    esac
    cat "$work/ways-$state.txt"
  done
fi
