#!/usr/bin/env bash
# Builds the Debian package, checks what it declares and holds and that lintian finds no
# error in it, installs it, runs the installed programs from PATH on a small tree, and
# removes the package again. Needs root and dpkg; runs alone (it installs into /usr).
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"

if [ "$(id -u)" -ne 0 ]; then echo "not root: skipped"; exit 77; fi
# The package is built from a fresh Release build; testing it once, from the normal
# build's test run, is enough.
if [ -n "${1:-}" ] && ldd "$1" 2>/dev/null | grep -q -e libasan -e libtsan; then
  echo "sanitizer build: the package is tested from the normal build: skipped"
  exit 77
fi
for tool in dpkg dpkg-deb cpack cmake; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: skipped"; exit 77; }
done
if dpkg-query -W -f='${Status}' zantor 2>/dev/null | grep -q "ok installed"; then
  echo "a zantor package is installed already; not touching it: skipped"
  exit 77
fi

work="$(mktemp -d /tmp/zantor-package.XXXXXX)"
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then dpkg -r zantor >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

# Build the package from a fresh build directory.
log="$work/build.log"
{
  cmake -S "$source_dir" -B "$work/build" -DZANTOR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$work/build" -j2 &&
    (cd "$work/build" && cpack -G DEB)
} >"$log" 2>&1 || { cat "$log"; fail "building the package failed"; }
deb="$(ls "$work"/build/zantor_*.deb)"
echo "built $(basename "$deb")"

# What the package declares and holds.
depends="$(dpkg-deb -f "$deb" Depends)"
[[ "$depends" == *libdeflate0* ]] || fail "Depends does not name libdeflate0: $depends"
# Each library once: the names, without versions, have no repeats.
repeated="$(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/ //g' | sort | uniq -d)"
[ -z "$repeated" ] || fail "Depends names $repeated more than once: $depends"
for field in Package Version Maintainer Section Description; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field field"
done
[ "$(dpkg-deb -f "$deb" Package)" = zantor ] || fail "package name"
version="$(dpkg-deb -f "$deb" Version)"
contents="$(dpkg-deb -c "$deb")"
for f in ./usr/bin/zantor ./usr/bin/zantor-dump ./usr/share/man/man1/zantor.1.gz \
  ./usr/share/man/man1/zantor-dump.1.gz ./usr/share/doc/zantor/copyright \
  ./usr/share/doc/zantor/changelog.gz ./usr/share/doc/zantor/examples/home.cfg \
  ./usr/share/doc/zantor/examples/dupes.cfg ./usr/share/doc/zantor/examples/report.cfg; do
  grep -q " $f\$" <<<"$contents" || fail "$f is not in the package"
done
# The changelog's latest entry is this version.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/zantor/changelog.gz | gzip -dc |
  head -n 1 | grep -q "^zantor ($version) " || fail "the changelog's first entry is not $version"

# lintian: no errors (warnings and notes are printed, and allowed).
command -v lintian >/dev/null || fail "lintian is missing (tools/deps.sh installs it)"
lintian_out="$(lintian --tag-display-limit 0 "$deb" 2>&1)" || true
[ -z "$lintian_out" ] || echo "$lintian_out"
if grep -q '^E: ' <<<"$lintian_out"; then fail "lintian reports errors"; fi

dpkg -i "$deb" >/dev/null || fail "dpkg -i failed"
installed=1
[ "$(command -v zantor)" = /usr/bin/zantor ] || fail "zantor is not on PATH as /usr/bin/zantor"
[ "$(zantor --version)" = "zantor $version" ] || fail "zantor --version: $(zantor --version)"
[ "$(zantor-dump --version)" = "zantor-dump $version" ] || fail "zantor-dump --version"
man -w zantor-dump >/dev/null 2>&1 || ! command -v man >/dev/null || fail "man finds no zantor-dump page"

# A small tree, and a configuration that keeps every file of the run in $work.
tree="$work/tree"
mkdir -p "$tree/docs" "$work/run"
printf 'alpha\n' >"$tree/a.txt"
printf 'beta\n' >"$tree/docs/b.txt"
printf 'gone\n' >"$tree/docs/c.txt"
cat >"$work/zantor.cfg" <<CFG
SCAN $tree/*
CRCSCAN *.txt
DBNAME $work/run/tree.idx
REPORT $work/run/report.txt
CFG

run() {
  status=0
  out="$(cd "$work/run" && zantor "@$work/zantor.cfg")" || status=$?
}

run
[ "$status" -eq 0 ] || fail "first run: status $status: $out"
[[ "$out" == *"New image created."* ]] || fail "first run did not create the image: $out"
[[ "$out" == *"Exit OK - Errorlevel 0" ]] || fail "first run did not end well: $out"
[ -f "$work/run/tree.idx" ] || fail "no image file after the first run"

printf 'alpha, longer now\n' >"$tree/a.txt"
printf 'new\n' >"$tree/docs/new.txt"
rm "$tree/docs/c.txt"
run
[ "$status" -eq 0 ] || fail "second run: status $status: $out"
for expected in "Loading previous image..." "Comparing..." "  Added: $tree/docs/new.txt " \
  "Deleted: $tree/docs/c.txt " "Changed: $tree/a.txt "; do
  [[ "$out" == *"$expected"* ]] || fail "second run does not show '$expected': $out"
done
[[ "$out" != *"New image created."* ]] || fail "second run created a new image: $out"
[[ "$out" == *"Exit OK - Errorlevel 0" ]] || fail "second run did not end well: $out"
grep -q "^Files changed:" "$work/run/report.txt" || fail "the report has no changed section"
[ -f "$work/run/diffdata.znt" ] || fail "no diffdata.znt in the current directory"
zantor-dump --check "$work/run/tree.idx" "$work/run/diffdata.znt" || fail "zantor-dump --check"
dumped="$(cd "$work/run" && zantor-dump diffdata.znt)"
[ "$dumped" = "Added: 1 file, whose name is not stored
Deleted: 1 file, whose name is not stored
Changed: 1 file
  $tree/a.txt
Duplicates: not listed (the run had no DUPESCAN)" ] || fail "zantor-dump diffdata.znt: $dumped"

dpkg -r zantor >/dev/null || fail "dpkg -r failed"
installed=0
[ ! -e /usr/bin/zantor ] || fail "/usr/bin/zantor is still there after dpkg -r"
[ ! -e /usr/bin/zantor-dump ] || fail "/usr/bin/zantor-dump is still there after dpkg -r"
[ ! -e /usr/share/man/man1/zantor.1.gz ] || fail "the manual page is still there after dpkg -r"
echo "package built, checked by lintian, installed, run twice and removed"
