#!/usr/bin/env bash
# zantor against its peers, side by side in one run, on one tree of 32,000 files in
# about 2,000 directories.
#
# For every tool it measures a first run (nothing recorded yet) and a check run against
# the state of an earlier run after 1% of the files were touched, RUNS times each, and
# writes the medians and their ratios to bench/PEERS.md with a description of the
# machine.
#
#   bash bench/peers.sh              the full measurement (a few minutes)
#   FILES=1600 RUNS=1 OUT=bench/work/trial.md bash bench/peers.sh
#                                    a quick trial of the script itself
#
# Peers: find -printf (the floor: a walk that stats every entry and prints it),
# mtree -c / mtree -f (mtree-netbsd), hashdeep -r and its audit mode, and AIDE with size
# and modification time only. Missing Debian packages are installed (needs root or
# sudo). Everything the run creates is under bench/work/peers/ (not in git).
#
# Every command runs without a controlling terminal (setsid), as from cron, so zantor
# draws no progress line; the file data is in the page cache for all runs but the very
# first (warm cache).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
FILES="${FILES:-32000}"
RUNS="${RUNS:-5}"
OUT="${OUT:-$repo/bench/PEERS.md}"
work="$repo/bench/work/peers"
tree="$work/tree"

say() { printf '%s\n' "$*" >&2; }

# --- Tools --------------------------------------------------------------------------------
need=()
command -v mtree >/dev/null || need+=(mtree-netbsd)
command -v hashdeep >/dev/null || need+=(hashdeep)
command -v aide >/dev/null || need+=(aide)
command -v python3 >/dev/null || need+=(python3)
command -v setsid >/dev/null || need+=(util-linux)
if [ ${#need[@]} -gt 0 ]; then
  say "Installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

say "Building zantor (Release)..."
cmake -S "$repo" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DZANTOR_TESTS=OFF >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
zantor="$work/build/zantor"

# --- The tree -----------------------------------------------------------------------------
# FILES files in leaf directories of 16 files, 50 leaves per top directory; sizes drawn
# from a log-normal distribution (median about 1.8 KiB, mean about 4 KiB, at most 1 MiB),
# the same tree on every machine.
make_tree() {
  rm -rf "$tree"
  python3 - "$tree" "$FILES" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261216)
block = rng.randbytes(1 << 20) * 2
per_dir, per_top = 16, 50
leaves = (files + per_dir - 1) // per_dir
made = 0
for leaf in range(leaves):
    d = os.path.join(root, "d%03d" % (leaf // per_top), "s%03d" % (leaf % per_top))
    os.makedirs(d, exist_ok=True)
    for i in range(min(per_dir, files - made)):
        size = min(int(rng.lognormvariate(7.5, 1.3)), 1 << 20)
        start = rng.randrange(1 << 20)
        with open(os.path.join(d, "file%02d.dat" % i), "wb") as f:
            f.write(block[start:start + size])
        made += 1
PY
}

# The files a check run finds touched: every 100th file, 1% of the tree.
touched_list() {
  find "$tree" -type f -name '*.dat' | sort | awk 'NR % 100 == 1' >"$work/touched.txt"
}

# Moves the modification time of the touched files forward by 4 seconds more at each
# call, so that every check run finds the same 1% changed, also for tools that compare
# with a state recorded once and for zantor, which records times to two seconds.
touch_count=0
touch_files() {
  touch_count=$((touch_count + 1))
  local stamp=$(( $(date +%s) + 4 * touch_count ))
  xargs -d '\n' touch -d "@$stamp" <"$work/touched.txt"
}

# --- Timing -------------------------------------------------------------------------------
# time_run NAME PREPARE COMMAND: runs PREPARE (untimed) and COMMAND (timed, detached from
# the terminal, output discarded) RUNS times; records the median in seconds.
declare -A median
time_run() {
  local name="$1" prepare="$2" command="$3" times=() start end i
  for ((i = 0; i < RUNS; i++)); do
    eval "$prepare"
    start=$EPOCHREALTIME
    setsid bash -c "$command" >/dev/null 2>&1 </dev/null || true
    end=$EPOCHREALTIME
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')")
  done
  median[$name]=$(printf '%s\n' "${times[@]}" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  say "  $(printf '%-28s' "$name") median $(printf '%8.3f' "${median[$name]}") s of ${times[*]}"
}

# --- Setups -------------------------------------------------------------------------------
setup() {
  rm -rf "$work/z" "$work/zc" "$work/find" "$work/mtree" "$work/hashdeep" "$work/aide"
  mkdir -p "$work/z" "$work/zc" "$work/find" "$work/mtree" "$work/hashdeep" "$work/aide"
  printf 'SCAN %s/*\nDBNAME %s/z/tree.idx\n' "$tree" "$work" >"$work/z/zantor.cfg"
  printf 'SCAN %s/*\nCRCSCAN *\nDBNAME %s/zc/tree.idx\n' "$tree" "$work" >"$work/zc/zantor.cfg"
  cat >"$work/aide/aide.conf" <<CONF
database_in=file:$work/aide/aide.db
database_out=file:$work/aide/aide.db.new
database_new=file:$work/aide/aide.db.new
gzip_dbout=no
report_url=stdout
SizeTime = s+m
$tree SizeTime
CONF
}

# --- Measurements -------------------------------------------------------------------------
mkdir -p "$work"
say "Making the tree: $FILES files..."
make_tree
touched_list
dirs=$(find "$tree" -type d | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
setup
say "Tree: $FILES files in $dirs directories, $((bytes / 1048576)) MiB; $(wc -l <"$work/touched.txt") touched per check run; $RUNS runs each"
# One untimed walk and read of everything, so that every tool meets a warm cache.
find "$tree" -type f -exec cat {} + >/dev/null

say "First runs:"
time_run "zantor first" "rm -f $work/z/tree.idx" "cd $work/z && $zantor @$work/z/zantor.cfg"
time_run "zantor CRC first" "rm -f $work/zc/tree.idx" "cd $work/zc && $zantor @$work/zc/zantor.cfg"
time_run "find first" ":" "find $tree -printf '%s %T@ %p\n' >$work/find/list.txt"
time_run "mtree first" "rm -f $work/mtree/tree.mtree" "mtree -c -p $tree >$work/mtree/tree.mtree"
time_run "hashdeep first" "rm -f $work/hashdeep/known.txt" "hashdeep -r $tree >$work/hashdeep/known.txt"
time_run "aide first" "rm -f $work/aide/aide.db.new" "aide --init -c $work/aide/aide.conf"
mv "$work/aide/aide.db.new" "$work/aide/aide.db"

say "Check runs (1% touched before each):"
time_run "zantor check" "touch_files" "cd $work/z && $zantor @$work/z/zantor.cfg"
time_run "zantor CRC check" "touch_files" "cd $work/zc && $zantor @$work/zc/zantor.cfg"
time_run "find check" "touch_files" "find $tree -printf '%s %T@ %p\n' >$work/find/list.txt"
time_run "mtree check" "touch_files" "mtree -f $work/mtree/tree.mtree -p $tree"
time_run "hashdeep check" "touch_files" "hashdeep -r -a -k $work/hashdeep/known.txt $tree"
time_run "aide check" "touch_files" "aide --check -c $work/aide/aide.conf"

# Whether each check run saw the touched files: one more check of each, with its output.
touch_files
expect=$(wc -l <"$work/touched.txt")
seen_z=$(cd "$work/z" && setsid "$zantor" "@$work/z/zantor.cfg" </dev/null | grep -c '^Changed: ' || true)
seen_mtree=$(setsid mtree -f "$work/mtree/tree.mtree" -p "$tree" </dev/null 2>&1 | grep -c 'modification time' || true)
seen_aide=$(setsid aide --check -c "$work/aide/aide.conf" </dev/null 2>&1 | grep -c '^f' || true)
say "Changed files seen by a check run: zantor $seen_z, mtree $seen_mtree, aide $seen_aide (touched: $expect)"

# --- Results ------------------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
sec() { printf '%.3f' "$1"; }
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = (op == "<=") ? v <= t : (op == ">") ? v > t : v >= t; print ok ? "met" : "**missed**" }'; }

z=${median["zantor check"]}
zc=${median["zantor CRC check"]}
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
mem=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
fs=$(df -PT "$work" | awk 'NR == 2 { print $2 " on " $1 }')
dev=$(df -P "$work" | awk 'NR == 2 { print $1 }' | sed 's|^/dev/||')
rot=$(cat "/sys/block/${dev%%[0-9]*}/queue/rotational" 2>/dev/null || echo "?")
case "$rot" in 0) disk="$fs (the kernel reports it not rotational)" ;; 1) disk="$fs (the kernel reports it rotational)" ;; *) disk="$fs" ;; esac
commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo "?")

{
  echo "# zantor against its peers"
  echo
  echo "Made by \`bash bench/peers.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), zantor at commit $commit."
  echo
  echo "Tree: $FILES files in $dirs directories, $((bytes / 1048576)) MiB. A check run follows"
  echo "the touching of $expect files (1%) and compares with the state of an earlier run."
  echo "Medians of $RUNS runs each, in seconds; warm page cache; no controlling terminal."
  echo
  echo "| Tool | What runs | First run | Check run | Check ÷ zantor check | Check ÷ zantor \`CRCSCAN *\` check |"
  echo "|---|---|---:|---:|---:|---:|"
  row() {
    echo "| $1 | $2 | $(sec "${median["$3 first"]}") | $(sec "${median["$3 check"]}") | $(ratio "${median["$3 check"]}" "$z") | $(ratio "${median["$3 check"]}" "$zc") |"
  }
  row "zantor" "\`SCAN tree/*\`" "zantor"
  row "zantor, checksums" "\`SCAN tree/*\`, \`CRCSCAN *\`" "zantor CRC"
  row "find" "\`find tree -printf '%s %T@ %p\\n'\` (both runs)" "find"
  row "mtree-netbsd" "\`mtree -c\`, then \`mtree -f tree.mtree\`" "mtree"
  row "hashdeep" "\`hashdeep -r\`, then \`hashdeep -r -a -k known.txt\`" "hashdeep"
  row "AIDE" "\`aide --init\`, then \`aide --check\`, size and mtime only" "aide"
  echo
  echo "## Targets"
  echo
  r=$(ratio "$z" "${median["find check"]}")
  echo "- zantor check run ÷ \`find -printf\`: **$r** (target at most 1.2): $(verdict "$r" "<=" 1.2)."
  for peer in mtree hashdeep aide; do
    r=$(ratio "${median["$peer check"]}" "$z")
    echo "- $peer check run ÷ zantor check run: **$r** (target above 1): $(verdict "$r" ">" 1)."
  done
  for peer in hashdeep aide; do
    r=$(ratio "${median["$peer check"]}" "$zc")
    r1=$(ratio "${median["$peer first"]}" "${median["zantor CRC first"]}")
    echo "- $peer ÷ zantor with \`CRCSCAN *\`: check run **$r**, first run **$r1** (target at least 4): check $(verdict "$r" ">=" 4), first $(verdict "$r1" ">=" 4)."
  done
  echo
  echo "Changed files reported by one more check run after touching $expect files: zantor $seen_z,"
  echo "mtree $seen_mtree, AIDE $seen_aide."
  if [ "$seen_z" -ne "$expect" ]; then
    echo
    echo "**Warning: zantor did not report every touched file as changed, so its figures above"
    echo "do not measure the work of a complete run.**"
  fi
  echo
  echo "## Machine"
  echo
  echo "- CPU: $cpu, $(nproc) processors available"
  echo "- Memory: $mem"
  echo "- Kernel: $(uname -sr)"
  echo "- Disk: $disk"
  echo "- Tools: $(find --version | head -1); hashdeep $(hashdeep -V 2>&1 | head -1); $(aide -v 2>&1 | head -1); mtree-netbsd $(dpkg-query -W -f='${Version}' mtree-netbsd 2>/dev/null || echo '?')"
  echo
  echo "hashdeep computes MD5 and SHA-256 (its default) with one thread per processor; the"
  echo "other tools are single-threaded. mtree records its default keywords."
} >"$OUT"
say "Wrote $OUT"
cat "$OUT"
