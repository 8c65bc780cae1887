#!/usr/bin/env bash
# What PACKAGES dpkg costs on this machine's own database:
#   1. loading it: judge_paths() over paths of its file lists (bench/packages_load.cpp),
#      goal: the median at most 150 ms;
#   2. a check run with PACKAGES and no change against the same run without, over
#      /usr/bin and /usr/lib (goal: at most 1.02): with nothing to judge nothing is read.
#
# Usage: bash bench/packages.sh   (ROUNDS=9 by default, MAX_LOAD=2.0)
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
ROUNDS="${ROUNDS:-9}"
MAX_LOAD="${MAX_LOAD:-2.0}"
work="$repo/bench/work/packages"
mkdir -p "$work"
say() { printf '%s\n' "$*" >&2; }
say "Building zantor (Release)..."
cmake -S "$repo" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DZANTOR_TESTS=OFF >/dev/null
cmake --build "$work/build" -j6 >/dev/null
rpm_libs=""
if grep -q "packages/rpm.cpp" "$work/build/CMakeFiles/zantor_core.dir/depend.make" 2>/dev/null ||
  [ -f "$work/build/CMakeFiles/zantor_core.dir/src/packages/rpm.cpp.o" ]; then
  rpm_libs="-lrpm -lrpmio"
fi
"${CXX:-g++}" -std=c++20 -O2 -I"$repo/src" -I"$work/build/generated" "$repo/bench/packages_load.cpp" \
  "$work/build/libzantor_platform.a" "$work/build/libzantor_core.a" -lcrypto -ldeflate $rpm_libs \
  -o "$work/packages_load"
while awk -v max="$MAX_LOAD" '{ exit !($1 >= max) }' /proc/loadavg; do
  say "waiting for the load average ($(cut -d' ' -f1 /proc/loadavg)) to fall below $MAX_LOAD"
  sleep 10
done
echo "packages: $(dpkg-query -W | wc -l), paths listed: $(cat /var/lib/dpkg/info/*.list | wc -l)"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== 1. loading this machine's dpkg database"
"$work/packages_load" "" 150 15

echo "== 2. a check run with no change, with PACKAGES and without"
zantor="$work/build/zantor"
for kind in with without; do
  {
    echo "SCAN /usr/bin/*"
    echo "SCAN /usr/lib/*"
    echo "CRCSCAN *"
    echo "MAXFILES 1000000"
    echo "DBNAME $work/$kind.idx"
    [ "$kind" = without ] || echo "PACKAGES dpkg"
  } >"$work/$kind.cfg"
  "$zantor" "@$work/$kind.cfg" >/dev/null
  "$zantor" "@$work/$kind.cfg" >/dev/null
done
# Interleaved rounds; wall time and CPU time (user + system, of the run alone), medians.
python3 - "$zantor" "$work" "$ROUNDS" <<'PY'
import resource, statistics, subprocess, sys, time
zantor, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
wall = {"with": [], "without": []}
cpu = {"with": [], "without": []}
for _ in range(rounds):
    for kind in ("with", "without"):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        with open(f"{work}/{kind}.out", "w") as out:
            subprocess.run([zantor, f"@{work}/{kind}.cfg"], stdout=out)
        t1 = time.perf_counter()
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        wall[kind].append(t1 - t0)
        cpu[kind].append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
w = {k: statistics.median(v) for k, v in wall.items()}
c = {k: statistics.median(v) for k, v in cpu.items()}
print(open(f"{work}/with.out").read().split("Comparing...\n")[-1].splitlines()[0])
print(f"median wall time with PACKAGES: {w['with']*1000:.1f} ms, without: {w['without']*1000:.1f} ms, ratio {w['with']/w['without']:.3f}")
print(f"median CPU time (user + system) with: {c['with']*1000:.1f} ms, without: {c['without']*1000:.1f} ms, ratio {c['with']/c['without']:.3f}")
PY
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
