#!/usr/bin/env bash
# A first look at zantor: builds the programs alone (Release, no tests) in
# build-sample/, makes a small sample tree under build-sample/sample/, runs zantor once
# to record the tree, changes a few files (two added, one deleted, one edited), runs it
# again, and shows its output, the report file and the change data file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh build
cmake -S . -B build-sample -DCMAKE_BUILD_TYPE=Release -DZANTOR_TESTS=OFF
cmake --build build-sample -j"$(nproc)" --target zantor zantor-dump

root="$(pwd)/build-sample/sample"
rm -rf "$root"
mkdir -p "$root/tree/docs" "$root/tree/photos" "$root/run"

# The sample tree: a few small files.
printf 'Shopping list\n- bread\n- milk\n' >"$root/tree/docs/list.txt"
printf 'Dear Ann,\nthank you for the letter.\n' >"$root/tree/docs/letter.txt"
printf 'draft\n' >"$root/tree/docs/draft.txt"
printf 'not really a photo\n' >"$root/tree/photos/beach.jpg"
printf 'project notes\n' >"$root/tree/notes.md"

# The configuration: scan the tree, checksum the text files, and keep the image and
# the report inside build-sample/sample.
cat >"$root/sample.cfg" <<CFG
; Sample configuration written by tools/sample.sh
SCAN $root/tree/*
CRCSCAN *.txt
DBNAME $root/run/sample.idx
REPORT $root/run/report.txt
REPORTWIDTH 132
CFG

# diffdata.znt goes to the current directory: run from build-sample/sample/run.
cd "$root/run"
echo
echo "=== First run: records the tree ==="
echo "\$ zantor @$root/sample.cfg"
../../zantor "@$root/sample.cfg" || echo " (exit status $?)"
echo

# Changes since the first run. The times move by a few seconds, as the image keeps
# them to two seconds.
printf 'Shopping list\n- bread\n- milk\n- eggs\n' >"$root/tree/docs/list.txt"
touch -d '+4 seconds' "$root/tree/docs/list.txt"
rm "$root/tree/docs/draft.txt"
printf 'a new photo\n' >"$root/tree/photos/garden.jpg"
printf 'another one\n' >"$root/tree/photos/pond.jpg"

echo
echo "=== Second run: one file edited, one deleted, two added ==="
echo "\$ zantor @$root/sample.cfg"
../../zantor "@$root/sample.cfg" || echo " (exit status $?)"
echo
echo
echo "=== The report file, $root/run/report.txt ==="
# A report with code page 437 corners is shown converted on a UTF-8 terminal.
if [ "$(locale charmap 2>/dev/null)" = UTF-8 ] && command -v iconv >/dev/null &&
  ! iconv -f UTF-8 -t UTF-8 "$root/run/report.txt" >/dev/null 2>&1; then
  echo "(shown converted from code page 437 to UTF-8)"
  iconv -f CP437 -t UTF-8 "$root/run/report.txt"
else
  cat "$root/run/report.txt"
fi
echo
echo "=== The change data file, as zantor-dump shows it ==="
echo "\$ zantor-dump diffdata.znt"
../../zantor-dump diffdata.znt
echo
echo "The image is $root/run/sample.idx, the change data file $root/run/diffdata.znt;"
echo "build-sample/zantor-dump shows either ('--json' for JSON Lines)."
