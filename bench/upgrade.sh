#!/usr/bin/env bash
# PACKAGES dpkg after an upgrade: a scratch system of 200 packages built for the benchmark
# (dpkg-deb, dpkg --root; each with 8 files of 2 to 64 KiB below /usr), a baseline taken,
# 50 of them upgraded, and one trojan planted in a file of a package not upgraded. Times a
# check run with PACKAGES against the same run without (goal: at most 1.5), each from the
# baseline's image, and checks that exactly one change is unexplained. Prints the listing
# of the run with PACKAGES.
#
# Usage: bash bench/upgrade.sh   (ROUNDS=9, PACKAGES_N=200, UPGRADED=50, MAX_LOAD=2.0)
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
ROUNDS="${ROUNDS:-9}"
N="${PACKAGES_N:-200}"
UPGRADED="${UPGRADED:-50}"
MAX_LOAD="${MAX_LOAD:-2.0}"
work="$repo/bench/work/upgrade"
say() { printf '%s\n' "$*" >&2; }
. "$repo/tests/scripts/lib/dpkg_scratch.sh"
mkdir -p "$work"
say "Building zantor (Release)..."
cmake -S "$repo" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DZANTOR_TESTS=OFF >/dev/null
cmake --build "$work/build" -j6 >/dev/null
zantor="$work/build/zantor"

R="$work/root"
debs="$work/debs"
# The packages are built once (and again when N or UPGRADED change).
if [ "$(cat "$work/debs.made" 2>/dev/null)" != "$N $UPGRADED" ]; then
  say "Building $N packages and $UPGRADED upgrades..."
  rm -rf "$debs" "$work/src"
  mkdir -p "$debs"
  content() {  # NAME VERSION FILE: a few KiB that differ by version
    local size=$(((${#1} * 7 + $3 * 13) % 62 + 2))
    head -c $((size * 1024)) /dev/zero | tr '\0' "$(printf '%s' "$2" | tail -c 1)" | sed "1s/^/$1 $2 $3\n/"
  }
  for ((p = 0; p < N; p++)); do
    name=$(printf 'pkg%03d' "$p")
    for version in 1.0 2.0; do
      [ "$version" = 1.0 ] || [ "$p" -lt "$UPGRADED" ] || continue
      dir="$work/src/$name-$version"
      for ((f = 0; f < 8; f++)); do
        case $f in
          0 | 1) at="usr/bin/$name-$f" ;;
          2 | 3 | 4) at="usr/lib/$name/lib$f.so" ;;
          *) at="usr/share/$name/data$f" ;;
        esac
        mkdir -p "$(dirname "$dir/$at")"
        content "$name" "$version" "$f" >"$dir/$at"
      done
      make_deb "$debs" "$name" "$version" "$dir"
    done
  done
  echo "$N $UPGRADED" >"$work/debs.made"
fi
new_root "$R"
say "Installing $N packages..."
dpkg_root "$R" -i "$debs"/*-1.0.deb
cat >"$work/with.cfg" <<CFG
SCAN $R/usr/*
CRCSCAN *
PACKAGES dpkg $R
CHANGESTATUS 3 unexplained
DBNAME $work/with.idx
CFG
grep -v PACKAGES "$work/with.cfg" | sed "s|with.idx|without.idx|" >"$work/without.cfg"
rm -f "$work/with.idx" "$work/without.idx"  # the baselines are first runs
"$zantor" "@$work/with.cfg" >/dev/null
"$zantor" "@$work/without.cfg" >/dev/null
cp "$work/with.idx" "$work/with-baseline.idx"
cp "$work/without.idx" "$work/without-baseline.idx"
sleep 2
say "Upgrading $UPGRADED packages, planting one trojan..."
dpkg_root "$R" -i "$debs"/*-2.0.deb
echo "trojan" >>"$R/usr/bin/pkg150-0"

while awk -v max="$MAX_LOAD" '{ exit !($1 >= max) }' /proc/loadavg; do
  say "waiting for the load average ($(cut -d' ' -f1 /proc/loadavg)) to fall below $MAX_LOAD"
  sleep 10
done
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
# Interleaved rounds, each run from its baseline's image; wall time and CPU time (user +
# system, of the run alone, to the microsecond), medians.
python3 "$repo/bench/with_without.py" "$zantor" "$work" "$ROUNDS" --from-baseline >"$work/ratios"
echo "== the listing of the run with PACKAGES"
sed -n '/^Comparing/,$p' "$work/with.out"
echo
echo "changes listed: $(grep -c '^Changed: ' "$work/with.out") changed, unexplained: $(sed -n 's/.*, \([0-9]*\) unexplained\./\1/p' "$work/with.out")"
cat "$work/ratios"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
