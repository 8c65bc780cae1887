#!/usr/bin/env bash
# Rules per path: what WATCH, IGNORE and GROWING lines with patterns cost.
#
#   bash bench/rules.sh        both measurements, printing their ratios
#
# 1. Rules that match no path: check runs over the 1,000,000 empty files of
#    bench/work/scale/tree-1m (made by bench/trees.sh, as bench/scale.sh makes it) with no
#    rules, and with WATCH, IGNORE and GROWING lines whose patterns (absolute, as an
#    administrator writes them) match nothing there;
#    ROUNDS (5) interleaved rounds, the ratio of the medians of their wall times. Goal: at
#    most 1.03.
# 2. GROWING over 1,000 logs: the logs grow between two runs, and the second run's bytes
#    read (the sum of what its read and pread64 calls returned, counted by strace, the
#    image and the configuration included) against the sum of the logs' sizes. Goal: at
#    most 1.05, each log read once, the old part's CRC-32 out of the same read.
# 3. WATCH on one tree of 32,000 files among 1,000,000: check runs over tree-1m with a
#    WATCH line of every word for the 32,000 files below d0000 to d0039, against the same
#    runs without a WATCH line; interleaved as in 1. Goal: at most 1.10.
#
# Settings (environment): ONLY (1, 2 or 3: that measurement alone), ROUNDS (5), MAX_LOAD (4: wait until the one-minute load average
# is below it), LOGS (1000), LOG_KIB (64, each log's size before it grows).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
ROUNDS="${ROUNDS:-5}"
MAX_LOAD="${MAX_LOAD:-4}"
LOGS="${LOGS:-1000}"
LOG_KIB="${LOG_KIB:-64}"
work="$repo/bench/work/scale"
rules="$repo/bench/work/rules"
say() { printf '%s\n' "$*" >&2; }
mkdir -p "$work" "$rules"

say "Building zantor (Release)..."
cmake -S "$repo" -B "$rules/build" -DCMAKE_BUILD_TYPE=Release -DZANTOR_TESTS=OFF >/dev/null
cmake --build "$rules/build" -j"$(nproc)" >/dev/null
zantor="$rules/build/zantor"
source "$repo/bench/trees.sh"
make_tree tree-1m 1000000 empty

ONLY="${ONLY:-}"
# --- 1. Rules that match no path ------------------------------------------------------------
config() {  # config NAME EXTRA
  printf 'DBNAME %s/%s.idx\nSCAN %s/tree-1m/*\nMAXFILES 2000000\n%s' "$rules" "$1" "$work" "$2" \
    >"$rules/$1.cfg"
  rm -f "$rules/$1.idx"
  (cd "$rules" && setsid "$zantor" "@$rules/$1.cfg" </dev/null >/dev/null)
}
timed() {  # timed NAME: the wall seconds of one check run
  local start end
  start=$(date +%s.%N)
  (cd "$rules" && setsid "$zantor" "@$rules/$1.cfg" </dev/null >/dev/null)
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
# interleaved BASE OTHER BASE_LABEL OTHER_LABEL GOAL: ROUNDS interleaved check runs of the
# configurations BASE and OTHER (after one warm-up each), their medians and OTHER ÷ BASE.
interleaved() {
  local base_walls=() other_walls=() base_median other_median r
  wait_for_quiet
  timed "$1" >/dev/null
  timed "$2" >/dev/null
  for ((r = 0; r < ROUNDS; r++)); do
    base_walls+=("$(timed "$1")")
    other_walls+=("$(timed "$2")")
  done
  base_median=$(printf '%s\n' "${base_walls[@]}" | median)
  other_median=$(printf '%s\n' "${other_walls[@]}" | median)
  printf '%-26s median %.3f s of %s\n' "$3" "$base_median" "${base_walls[*]}"
  printf '%-26s median %.3f s of %s\n' "$4" "$other_median" "${other_walls[*]}"
  printf 'Ratio (goal <= %s): %.3f\n' "$5" "$(echo "$other_median / $base_median" | bc -l)"
}
config plain ""
if [ -z "$ONLY" ] || [ "$ONLY" = 1 ]; then
config rules $'WATCH /nowhere/* xattrs target\nWATCH /srv/none/* owner mode\nIGNORE /nowhere/* time crc\nGROWING /var/nolog/*.log\n'

interleaved plain rules "No rules:" "Rules that match no path:" 1.03
fi

# --- 3. WATCH on one tree of 32,000 files among 1,000,000 ------------------------------------
if [ -z "$ONLY" ] || [ "$ONLY" = 3 ]; then
one="$work/tree-1m"
config onetree "WATCH $one/d000?/* $one/d001?/* $one/d002?/* $one/d003?/* owner mode inode ctime mtime size target xattrs
"
interleaved plain onetree "WATCH nowhere:" "WATCH on 32,000 files:" 1.10
fi
[ -z "$ONLY" ] || [ "$ONLY" = 2 ] || exit 0

# --- 2. GROWING over 1,000 logs --------------------------------------------------------------
logs="$rules/logs"
rm -rf "$logs"
mkdir -p "$logs"
python3 - "$logs" "$LOGS" "$LOG_KIB" <<'PY'
import os, random, sys
root, count, kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(30)
for i in range(count):
    with open(os.path.join(root, "app%04d.log" % i), "wb") as f:
        f.write(rng.randbytes(kib * 1024))
PY
printf 'DBNAME %s/growing.idx\nSCAN %s/*\nGROWING %s/*\n' "$rules" "$logs" "$logs" >"$rules/growing.cfg"
rm -f "$rules/growing.idx"
(cd "$rules" && setsid "$zantor" "@$rules/growing.cfg" </dev/null >/dev/null)
python3 - "$logs" <<'PY'
import os, sys
for name in os.listdir(sys.argv[1]):
    with open(os.path.join(sys.argv[1], name), "ab") as f:
        f.write(b"one more line of the log\n" * 40)
PY
sizes=$(du -b --apparent-size -c "$logs"/*.log | tail -1 | cut -f1)
(cd "$rules" && strace -f -qq -e trace=read,pread64,preadv,preadv2 -o "$rules/growing.strace" \
   "$zantor" "@$rules/growing.cfg" </dev/null >"$rules/growing.out")
read_bytes=$(awk '/= [0-9]+$/ { n += $NF } END { print n + 0 }' "$rules/growing.strace")
grep -q "^$LOGS files grew$" "$rules/growing.out" || { say "The logs were not all counted as grown:"; cat "$rules/growing.out" >&2; exit 1; }
printf 'GROWING over %s logs: %s bytes read for %s bytes of logs\n' "$LOGS" "$read_bytes" "$sizes"
printf 'Ratio (goal <= 1.05): %.4f\n' "$(echo "$read_bytes / $sizes" | bc -l)"
