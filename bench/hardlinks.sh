#!/usr/bin/env bash
# One file of many names: a tree of one 32 MiB file and 1,600 further names of it (hard
# links), walked with "CRCSCAN *". For each binary given, the median wall time of a first
# run (no previous image) with warm caches, and the bytes the run read: "rchar" of
# /proc/PID/io, taken when the run has ended but before it is reaped. A pass that reads
# each name reads 1,601 times 32 MiB (about 53.7 GB); one that reads each file once,
# 32 MiB and what the run reads besides (its configuration, its libraries).
#
# Usage: bench/hardlinks.sh [ZANTOR_BINARY...] [-- RUNS]   (defaults: build/zantor, 3)
# Everything it writes stays in bench/work.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
binaries=()
runs=3
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then runs=$2; break; fi
  binaries+=("$(readlink -f "$1")")
  shift
done
[ ${#binaries[@]} -gt 0 ] || binaries=("$root/build/zantor")
work="$root/bench/work/hardlinks"
tree="$work/tree"
mkdir -p "$work"

if [ ! -e "$tree/.complete" ]; then
  rm -rf "$tree"
  mkdir -p "$tree/a" "$tree/b"
  head -c $((32 * 1048576)) /dev/urandom > "$tree/a/file"
  for i in $(seq 1 1600); do
    if [ $((i % 2)) -eq 0 ]; then ln "$tree/a/file" "$tree/a/link$i"; else ln "$tree/a/file" "$tree/b/link$i"; fi
  done
  touch "$tree/.complete"
fi
cat "$tree/a/file" > /dev/null  # warm

for zantor in "${binaries[@]}"; do
  [ -x "$zantor" ] || { echo "no zantor binary at $zantor"; exit 1; }
  python3 - "$zantor" "$work" "$tree" "$runs" <<'EOF'
import os, statistics, subprocess, sys, time
zantor, work, tree, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
cfg = os.path.join(work, "hardlinks.cfg")
image = os.path.join(work, "hardlinks.idx")
with open(cfg, "w") as f:
    f.write(f"DBNAME {image}\nSCAN {tree}/*\nCRCSCAN *\n")
times, reads = [], []
for _ in range(runs):
    for leftover in (image,):
        if os.path.exists(leftover):
            os.unlink(leftover)
    start = time.monotonic()
    p = subprocess.Popen([zantor, "@" + cfg], cwd=work, stdout=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL)
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    elapsed = time.monotonic() - start
    with open(f"/proc/{p.pid}/io") as io:
        rchar = int(next(l for l in io if l.startswith("rchar:")).split()[1])
    if p.wait() != 0:
        sys.exit(f"{zantor}: the run failed")
    times.append(elapsed)
    reads.append(rchar)
print(f"{zantor}: {statistics.median(times):.2f} s wall (median of {runs}), "
      f"{statistics.median(reads):,} bytes read")
EOF
done
