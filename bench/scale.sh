#!/usr/bin/env bash
# Scale and speed: zantor against find and its peers, side by side in one run, on trees of
# 32,000, 100,000 and 1,000,000 files, warm and cold; its memory over a million files; and
# the system calls it makes per entry walked and per file checksummed.
#
#   bash bench/scale.sh               the whole measurement (about half an hour)
#   QUICK=1 OUT=bench/work/trial.md bash bench/scale.sh
#                                     a quick trial of the script (small trees, one round)
#
# Trees, made once under bench/work/scale (not in git; a marker tells that one is
# complete):
#   tree-32k   32,000 files in 2,000 directories, 1.7 GiB: sizes drawn from a log-normal
#              distribution (median 18 KiB, mean 55 KiB, at most 8 MiB), the same tree on
#              every machine
#   tree-100k  100,000 empty files, 16 to a directory
#   tree-1m    1,000,000 empty files, 16 to a directory
#   tree-small 4,000 files of 100 bytes to 4 KiB, for counting system calls
# They take about 2.2 GB of disk and 1.2 million inodes.
#
# Every timed command runs without a controlling terminal (setsid), as from cron, with its
# output discarded. A measurement is ROUNDS interleaved rounds, each running every command
# of the measurement once, in turn; the figures are medians and the ratios are ratios of
# medians. Warm: after an untimed run of each command. Cold: `sync; echo 3 >
# /proc/sys/vm/drop_caches` before each timed command (root only; left out otherwise).
# zantor runs are check runs: the image of an earlier run exists and the tree is
# unchanged.
#
# Settings (environment): ROUNDS (7), BIG_ROUNDS (3, for the million files), COLD_ROUNDS
# (3), MAX_LOAD (1.5: wait until the one-minute load average is below it before starting),
# OUT (bench/RESULTS.md). Missing Debian packages are installed (needs root or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
QUICK="${QUICK:-}"
ROUNDS="${ROUNDS:-7}"
BIG_ROUNDS="${BIG_ROUNDS:-3}"
COLD_ROUNDS="${COLD_ROUNDS:-3}"
MAX_LOAD="${MAX_LOAD:-1.5}"
OUT="${OUT:-$repo/bench/RESULTS.md}"
work="$repo/bench/work/scale"
n32=32000 n100=100000 n1m=1000000 nsmall=4000
if [ -n "$QUICK" ]; then
  n32=1600 n100=5000 n1m=20000 nsmall=400 ROUNDS=1 BIG_ROUNDS=1 COLD_ROUNDS=1
  work="$repo/bench/work/scale-quick"
fi

say() { printf '%s\n' "$*" >&2; }

# --- Tools ----------------------------------------------------------------------------------
need=()
command -v mtree >/dev/null || need+=(mtree-netbsd)
command -v hashdeep >/dev/null || need+=(hashdeep)
command -v aide >/dev/null || need+=(aide)
command -v python3 >/dev/null || need+=(python3)
command -v setsid >/dev/null || need+=(util-linux)
command -v strace >/dev/null || need+=(strace)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  say "Installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
cold=yes
[ "$(id -u)" -eq 0 ] && [ -w /proc/sys/vm/drop_caches ] || cold=""

mkdir -p "$work"
say "Building zantor (Release)..."
cmake -S "$repo" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DZANTOR_TESTS=OFF >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
zantor="$work/build/zantor"
# The floor walker: one thread listing and looking at every entry the cheapest way.
g++ -O2 -std=c++20 -o "$work/floor_walk" "$repo/bench/floor_walk.cpp"

# --- Trees ---------------------------------------------------------------------------------
source "$repo/bench/trees.sh"
make_tree tree-32k $n32 sized
make_tree tree-100k $n100 empty
make_tree tree-1m $n1m empty
make_tree tree-small $nsmall small

# One configuration per job, each with its own image, made by an untimed first run.
config() {  # config NAME TREE EXTRA
  printf 'DBNAME %s/%s.idx\nSCAN %s/%s/*\nMAXFILES 2000000\n%s' "$work" "$1" "$work" "$2" "$3" \
    >"$work/$1.cfg"
  rm -f "$work/$1.idx"
  (cd "$work" && setsid "$zantor" "@$work/$1.cfg" </dev/null >/dev/null)
}
config z32 tree-32k ""
config c32 tree-32k $'CRCSCAN *\n'
config z100 tree-100k ""
config z1m tree-1m ""
config small tree-small ""
config csmall tree-small $'CRCSCAN *\n'

# AIDE: size and modification time only, like a check run without checksums.
aide_config() {  # aide_config NAME TREE
  mkdir -p "$work/aide-$1"
  cat >"$work/aide-$1/aide.conf" <<CONF
database_in=file:$work/aide-$1/aide.db
database_out=file:$work/aide-$1/aide.db.new
database_new=file:$work/aide-$1/aide.db.new
gzip_dbout=no
report_url=stdout
SizeTime = s+m
$work/$2 SizeTime
CONF
  setsid aide --init -c "$work/aide-$1/aide.conf" </dev/null >/dev/null 2>&1 || true
  mv -f "$work/aide-$1/aide.db.new" "$work/aide-$1/aide.db" 2>/dev/null || true
}
for t in 32k 100k 1m; do
  mtree -c -p "$work/tree-$t" >"$work/tree-$t.mtree" 2>/dev/null
done

# --- Load ----------------------------------------------------------------------------------
wait_for_quiet
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# --- Timing ---------------------------------------------------------------------------------
declare -A med
drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
# measure MODE ROUNDS NAME=COMMAND...: interleaved rounds (MODE warm or cold); the median
# of each command in seconds goes to med[NAME].
measure() {
  local mode=$1 rounds=$2 r i name cmd start end
  shift 2
  local -a names=() cmds=()
  for pair in "$@"; do names+=("${pair%%=*}"); cmds+=("${pair#*=}"); done
  declare -A times=()
  if [ "$mode" = warm ]; then
    for cmd in "${cmds[@]}"; do (cd "$work" && setsid bash -c "$cmd" </dev/null >/dev/null 2>&1) || true; done
  fi
  for ((r = 0; r < rounds; r++)); do
    for i in "${!cmds[@]}"; do
      [ "$mode" = cold ] && drop
      start=$EPOCHREALTIME
      (cd "$work" && setsid bash -c "${cmds[$i]}" </dev/null >/dev/null 2>&1) || true
      end=$EPOCHREALTIME
      times[$i]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') "
    done
  done
  for i in "${!cmds[@]}"; do
    name="${names[$i]}"
    med[$name]=$(printf '%s\n' ${times[$i]} | sort -g |
      awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
    say "  $(printf '%-26s' "$name") $mode median $(printf '%8.3f' "${med[$name]}") s of ${times[$i]}"
  done
}

z() { echo "$zantor @$work/$1.cfg"; }
findp() { echo "find $work/$1 -printf '%s %T@ %p\n' >$work/find.txt"; }

say "32,000 files, warm:"
aide_config 32k tree-32k
measure warm "$ROUNDS" \
  "z32=$(z z32)" "find32=$(findp tree-32k)" \
  "mtree32=mtree -f $work/tree-32k.mtree -p $work/tree-32k" \
  "aide32=aide --check -c $work/aide-32k/aide.conf" \
  "c32=$(z c32)" "cat32=find $work/tree-32k -type f -print0 | xargs -0 cat >/dev/null" \
  "catp32=find $work/tree-32k -type f -print0 | xargs -0 -P8 -n500 cat >/dev/null" \
  "hashdeep32=hashdeep -c md5 -r $work/tree-32k >/dev/null"

if [ -n "$cold" ]; then
  say "32,000 files, cold:"
  measure cold "$COLD_ROUNDS" \
    "z32cold=$(z z32)" "find32cold=$(findp tree-32k)" \
    "c32cold=$(z c32)" "catp32cold=find $work/tree-32k -type f -print0 | xargs -0 -P8 -n500 cat >/dev/null" \
    "hashdeep32cold=hashdeep -c md5 -r $work/tree-32k >/dev/null"
fi

say "100,000 files, warm:"
aide_config 100k tree-100k
measure warm "$ROUNDS" \
  "z100=$(z z100)" "find100=$(findp tree-100k)" \
  "mtree100=mtree -f $work/tree-100k.mtree -p $work/tree-100k" \
  "aide100=aide --check -c $work/aide-100k/aide.conf"

say "1,000,000 files, warm:"
measure warm "$BIG_ROUNDS" \
  "z1m=$(z z1m)" "find1m=$(findp tree-1m)" \
  "mtree1m=mtree -f $work/tree-1m.mtree -p $work/tree-1m"

if [ -n "$cold" ]; then
  say "1,000,000 files, cold:"
  measure cold 1 "z1mcold=$(z z1m)" "find1mcold=$(findp tree-1m)"
fi

# --- CPU per entry -------------------------------------------------------------------------
# User and system time of the child (its rusage, through /usr/bin/time), zantor's check run
# over a million files (all its threads) against the floor walker over the same tree,
# interleaved rounds, medians.
say "CPU time per entry, 1,000,000 files, warm:"
declare -A cpu_times=()
cpu_of() { (cd "$work" && setsid /usr/bin/time -f '%U %S' bash -c "exec $1" </dev/null 2>&1 >/dev/null) | awk 'END { printf "%.3f", $1 + $2 }'; }
# Warm, as elsewhere: after an untimed run of each (the cold runs before emptied the caches).
cpu_of "$(z z1m)" >/dev/null
cpu_of "$work/floor_walk $work/tree-1m" >/dev/null
for ((r = 0; r < ROUNDS; r++)); do
  cpu_times[z]+="$(cpu_of "$(z z1m)") "
  cpu_times[floor]+="$(cpu_of "$work/floor_walk $work/tree-1m") "
done
median_of() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
cpu_z=$(median_of "${cpu_times[z]}")
cpu_floor=$(median_of "${cpu_times[floor]}")
entries_1m=$(($(find "$work/tree-1m" | wc -l) - 1))
say "  zantor ${cpu_times[z]}; floor ${cpu_times[floor]} (s of CPU)"

# --- Memory ---------------------------------------------------------------------------------
say "Peak memory of a check run over 1,000,000 files..."
(cd "$work" && setsid /usr/bin/time -v "$zantor" "@$work/z1m.cfg" </dev/null >/dev/null 2>"$work/time-1m.txt")
rss_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time-1m.txt")
files_1m=$(($(head -c 18 "$work/z1m.idx" | tail -c 4 | od -An -tu4 | tr -d ' ') + 1))
idx_bytes=$(stat -c %s "$work/z1m.idx")
path_mean=$(awk -v b="$idx_bytes" -v n="$files_1m" 'BEGIN { printf "%.1f", (b - 82 - 18 * n) / n }')
(cd "$work" && setsid /usr/bin/time -v "$zantor" "@$work/z32.cfg" </dev/null >/dev/null 2>"$work/time-32k.txt")
rss_32k_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time-32k.txt")

# Page faults of the readers: where a fault costs much (some virtual machines), a reader
# that takes fresh memory for each file pays for it, whatever the disk does.
minor_faults() {
  (cd "$work" && setsid /usr/bin/time -v bash -c "$1" </dev/null 2>&1 >/dev/null) |
    awk -F': ' '/Minor \(reclaiming a frame\) page faults/ { print $2 }'
}
faults_cat=$(minor_faults "find $work/tree-32k -type f -print0 | xargs -0 cat >/dev/null")
faults_zantor=$(minor_faults "$(z c32)")
faults_hashdeep=$(minor_faults "hashdeep -c md5 -r $work/tree-32k >/dev/null")

# --- System calls ---------------------------------------------------------------------------
say "System calls..."
# The number of system calls that the last strace -c counted (its "calls" column).
total_calls() { awk '$NF == "total" { print $4 }' "$work/strace.txt"; }
(cd "$work" && setsid strace -f -c -o "$work/strace.txt" "$zantor" "@$work/small.cfg" </dev/null >/dev/null 2>&1) || true
small_plain=$(total_calls)
(cd "$work" && setsid strace -f -c -o "$work/strace.txt" "$zantor" "@$work/csmall.cfg" </dev/null >/dev/null 2>&1) || true
small_crc=$(total_calls)
cp "$work/strace.txt" "$work/strace-crc.txt"
entries_100k=$(($(find "$work/tree-100k" | wc -l) - 1))
(cd "$work" && setsid strace -f -c -o "$work/strace.txt" "$zantor" "@$work/z100.cfg" </dev/null >/dev/null 2>&1) || true
walk_zantor=$(total_calls)
cp "$work/strace.txt" "$work/strace-walk.txt"
(cd "$work" && setsid strace -f -c -o "$work/strace.txt" find "$work/tree-100k" -printf '%s %T@ %p\n' </dev/null >/dev/null 2>&1) || true
walk_find=$(total_calls)
cp "$work/strace.txt" "$work/strace-find.txt"
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# --- Results --------------------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
sec() { [ -n "${med[$1]:-}" ] && printf '%.3f' "${med[$1]}" || printf '–'; }
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = (op == "<=") ? v <= t : v >= t; print ok ? "met" : "**missed**" }'; }
per() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
mem=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
fs=$(df -PT "$work" | awk 'NR == 2 { print $2 " on " $1 }')
dev=$(df -P "$work" | awk 'NR == 2 { print $1 }' | sed 's|^/dev/||')
rot=$(cat "/sys/block/${dev%%[0-9]*}/queue/rotational" 2>/dev/null || echo "?")
case "$rot" in 0) disk="$fs (not rotational, the kernel says)" ;; 1) disk="$fs (rotational, the kernel says)" ;; *) disk="$fs" ;; esac
commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo "?")
bytes32=$(du -sb "$work/tree-32k" | cut -f1)
dirs32=$(find "$work/tree-32k" -type d | wc -l)

r_check32=$(ratio "${med[z32]}" "${med[find32]}")
r_check1m=$(ratio "${med[z1m]}" "${med[find1m]}")
r_cpu=$(ratio "$cpu_z" "$cpu_floor")
r_crc=$(ratio "${med[c32]}" "${med[cat32]}")
r_crccold=$( [ -n "$cold" ] && ratio "${med[c32cold]}" "${med[catp32cold]}" || echo "n/a")
r_hashdeep=$(ratio "${med[hashdeep32]}" "${med[c32]}")
rss_mib=$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')
per_file=$(awk -v k="$rss_kib" -v n="$files_1m" 'BEGIN { printf "%.0f", k * 1024 / n }')
per_file_model=$(awk -v p="$path_mean" 'BEGIN { printf "%.0f", 32 + p + 1 + 17 }')

{
  echo "# zantor at scale, against find and its peers"
  echo
  echo "Made by \`bash bench/scale.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), zantor at commit $commit."
  echo "Load average (1, 5, 15 minutes) at the start: $load_start; at the end: $load_end."
  echo
  echo "Medians of interleaved rounds ($ROUNDS rounds; $BIG_ROUNDS for a million files;"
  echo "$COLD_ROUNDS cold), in seconds; ratios are ratios of medians. zantor runs are check"
  echo "runs (an image of an earlier run exists, the tree is unchanged), without a terminal."
  echo "Cold: \`sync; echo 3 > /proc/sys/vm/drop_caches\` before every timed command."
  echo
  echo "## Targets"
  echo
  echo "| Job | Figure | Target | |"
  echo "|---|---:|---:|---|"
  echo "| check run, $n32 files, warm, ÷ \`find -printf\` | $r_check32 | ≤ 0.90 | $(verdict "$r_check32" "<=" 0.90) |"
  echo "| check run, $n1m files (MAXFILES), warm, ÷ \`find -printf\` | $r_check1m | ≤ 0.50 | $(verdict "$r_check1m" "<=" 0.50) |"
  echo "| check run CPU (user+system) per entry ÷ the floor walker's, $n1m files | $r_cpu | ≤ 1.3 | $(verdict "$r_cpu" "<=" 1.3) |"
  echo "| \`CRCSCAN *\` run, warm, ÷ \`find \\| xargs cat\` | $r_crc | ≤ 0.45 | $(verdict "$r_crc" "<=" 0.45) |"
  if [ -n "$cold" ]; then
    echo "| \`CRCSCAN *\` run, cold, ÷ \`find \\| xargs -P8 -n500 cat\`, cold | $r_crccold | ≤ 1.10 | $(verdict "$r_crccold" "<=" 1.10) |"
  fi
  echo "| hashdeep \`-c md5 -r\` ÷ zantor \`CRCSCAN *\`, warm | $r_hashdeep | ≥ 4 | $(verdict "$r_hashdeep" ">=" 4) |"
  echo "| peak RSS, check run, $n1m files | $rss_mib MiB | ≤ 128 MiB | $(verdict "$rss_mib" "<=" 128) |"
  echo "| system calls per small checksummed file | $(per "$((small_crc - small_plain))" "$nsmall") | ≤ 6 | $(verdict "$(per "$((small_crc - small_plain))" "$nsmall")" "<=" 6) |"
  echo "| system calls per entry walked: zantor, \`find -printf\` | $(per "$walk_zantor" "$entries_100k"), $(per "$walk_find" "$entries_100k") | zantor ≤ find | $(verdict "$walk_zantor" "<=" "$walk_find") |"
  echo
  echo "## $n32 files in $dirs32 directories, $((bytes32 / 1048576)) MiB"
  echo
  echo "| Tool | What runs | Warm | Cold |"
  echo "|---|---|---:|---:|"
  echo "| zantor | check run, \`SCAN tree/*\` | $(sec z32) | $(sec z32cold) |"
  echo "| find | \`find tree -printf '%s %T@ %p\\n'\` | $(sec find32) | $(sec find32cold) |"
  echo "| mtree-netbsd | \`mtree -f\`, default keywords | $(sec mtree32) | |"
  echo "| AIDE | \`aide --check\`, size and mtime | $(sec aide32) | |"
  echo "| zantor | check run, \`SCAN tree/*\`, \`CRCSCAN *\` | $(sec c32) | $(sec c32cold) |"
  echo "| cat | \`find tree -type f -print0 \\| xargs -0 cat\` | $(sec cat32) | |"
  echo "| cat, 8 at a time | \`find ... \\| xargs -0 -P8 -n500 cat\` | $(sec catp32) | $(sec catp32cold) |"
  echo "| hashdeep | \`hashdeep -c md5 -r tree\` | $(sec hashdeep32) | $(sec hashdeep32cold) |"
  echo
  echo "## $n100 and $n1m empty files, 16 to a directory"
  echo
  echo "| Tool | What runs | $n100 files | $n1m files | $n1m files, cold |"
  echo "|---|---|---:|---:|---:|"
  echo "| zantor | check run, \`MAXFILES 2000000\` | $(sec z100) | $(sec z1m) | $(sec z1mcold) |"
  echo "| find | \`find tree -printf '%s %T@ %p\\n'\` | $(sec find100) | $(sec find1m) | $(sec find1mcold) |"
  echo "| mtree-netbsd | \`mtree -f\` | $(sec mtree100) | $(sec mtree1m) | |"
  echo "| AIDE | \`aide --check\`, size and mtime | $(sec aide100) | not run | |"
  echo
  echo "zantor ÷ find: $n100 files $(ratio "${med[z100]}" "${med[find100]}"), $n1m files $r_check1m."
  echo
  echo "## CPU per entry"
  echo
  echo "User plus system time (the child's rusage) over the $entries_1m entries of tree-1m, medians of"
  echo "$ROUNDS interleaved rounds: zantor's check run (every thread) $cpu_z s, $(awk -v c="$cpu_z" -v n="$entries_1m" 'BEGIN { printf "%.2f", c * 1e6 / n }') µs per entry;"
  echo "the floor walker (\`bench/floor_walk.cpp\`: one thread, getdents64 in 1 MiB blocks and one"
  echo "fstatat per entry, nothing sorted or stored) $cpu_floor s, $(awk -v c="$cpu_floor" -v n="$entries_1m" 'BEGIN { printf "%.2f", c * 1e6 / n }') µs per entry. Ratio $r_cpu."
  echo
  echo "## Memory"
  echo
  echo "Peak resident memory (\`/usr/bin/time -v\`) of a check run:"
  echo "$n1m files: $rss_mib MiB, $per_file bytes per file; $n32 files: $(awk -v k="$rss_32k_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB."
  echo "The current image keeps per file a 32-byte entry and its path with a closing zero byte;"
  echo "the previous image is compared as it is read, and only its stored entries (17 bytes a"
  echo "file) wait for the walk to end. The paths of the tree-1m image are $path_mean bytes long on"
  echo "average, so the images need $per_file_model bytes per file; the rest is the program,"
  echo "buffers, the sort's place of each entry (4 bytes), and what the walk holds while it runs."
  echo
  echo "## System calls (\`strace -f -c\`)"
  echo
  echo "- Checksums: a run over $nsmall files of 100 bytes to 4 KiB made $small_plain calls without"
  echo "  \`CRCSCAN\` and $small_crc with \`CRCSCAN *\`: $(per "$((small_crc - small_plain))" "$nsmall") per checksummed file. By call:"
  echo
  echo '```'
  head -12 "$work/strace-crc.txt"
  echo '```'
  echo
  echo "- The walk over $entries_100k entries (files and directories) of tree-100k: zantor"
  echo "  $walk_zantor calls in all (whole check run), $(per "$walk_zantor" "$entries_100k") per entry; \`find -printf\` $walk_find, $(per "$walk_find" "$entries_100k") per entry."
  echo
  echo '```'
  echo "zantor:"
  head -10 "$work/strace-walk.txt"
  echo "find:"
  head -10 "$work/strace-find.txt"
  echo '```'
  echo
  echo "## Notes"
  echo
  echo "- Page faults (minor, \`/usr/bin/time -v\`) while the $n32 files are read warm: \`xargs cat\`"
  echo "  $faults_cat, zantor \`CRCSCAN *\` $faults_zantor, hashdeep $faults_hashdeep. GNU cat takes a fresh"
  echo "  buffer for every file it reads; where a page fault is dear (a virtual machine), that"
  echo "  costs cat more than the reading does, and the ratios against cat are lower than on"
  echo "  bare metal. zantor's readers reuse the memory the allocator gives back."
  echo "- zantor reads files for their checksums on max(processors, 4) threads. Tried by hand"
  echo "  on an earlier machine of 2 processors: 8 readers took about 10% less time than 4 over"
  echo "  the 32,000-file tree cold (1.78 s against 1.97 s) and about 4% more warm."
  echo "- The walk lists directories on one helper thread per processor (at most 4) while the"
  echo "  run's own thread takes the listings in depth-first order. Tried by hand on the same"
  echo "  machine, the walk alone over 32,000 empty files in 2,000 directories took 61 ms with"
  echo "  2 helpers against 102 ms on one thread (the least of 9 walks each)."
  echo "- CPU per entry against the floor walker, tried by hand on this machine (2027-01-02, 7"
  echo "  interleaved rounds): a build whose walk runs on one thread took 2.35 s of CPU, 1.34"
  echo "  times the floor's 1.75 s, and 2.29 s of wall time; with its four helpers 2.87 s of CPU"
  echo "  (1.64 times) and 0.77 s. Listing on five threads costs about a fifth more CPU per"
  echo "  system call (the threads share caches and cores, and a process with threads counts"
  echo "  its file descriptors on every call); on one thread the rest is what the floor does"
  echo "  not do: one more fstat per directory opened (a directory is entered only while it is"
  echo "  the one listed), the names and entries stored, ranked and written to the image, and"
  echo "  the previous image read and compared (user time 0.46 s against 0.09 s)."
  echo
  echo "## Measured elsewhere"
  echo
  echo "- The CRC-32 kernels alone, one thread, a 1 GiB buffer, against libdeflate:"
  echo "  [RESULTS-crc.md](RESULTS-crc.md) (\`bash bench/crc_kernel.sh\`)."
  echo "- \`CRCSCAN *\` over one 2 GiB file against \`cat\`, and the ways of reading it:"
  echo "  [RESULTS-bigfile.md](RESULTS-bigfile.md) (\`bash bench/bigfile.sh\`)."
  echo
  echo "## Machine"
  echo
  echo "- CPU: $cpu, $(nproc) processors available"
  echo "- Memory: $mem"
  echo "- Kernel: $(uname -sr)"
  echo "- Disk: $disk"
  echo "- Tools: $(find --version | head -1); $(cat --version | head -1); hashdeep $(hashdeep -V 2>&1 | head -1); $(aide -v 2>&1 | head -1); mtree-netbsd $(dpkg-query -W -f='${Version}' mtree-netbsd 2>/dev/null || echo '?')"
} >"$OUT"
say "Wrote $OUT"
cat "$OUT"
