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
ratios="$(python3 "$repo/bench/with_without.py" "$zantor" "$work" "$ROUNDS")"
python3 -c 'import sys; print(open(sys.argv[1]).read().split("Comparing...\n")[-1].splitlines()[0])' \
  "$work/with.out"
echo "$ratios"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
