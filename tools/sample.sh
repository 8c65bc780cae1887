#!/usr/bin/env bash
# A first look at zantor: builds it, makes a small sample tree under build/sample/,
# runs the program once to record the tree, changes a few files (one added, one
# deleted, one edited), runs it again, and shows its output and the report file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build
cmake --build build -j"$(nproc)"

root="$(pwd)/build/sample"
rm -rf "$root"
mkdir -p "$root/tree/docs" "$root/tree/photos" "$root/run"

# The sample tree: a few small files.
printf 'Shopping list\n- bread\n- milk\n' >"$root/tree/docs/list.txt"
printf 'Dear Ann,\nthank you for the letter.\n' >"$root/tree/docs/letter.txt"
printf 'draft\n' >"$root/tree/docs/draft.txt"
printf 'not really a photo\n' >"$root/tree/photos/beach.jpg"
printf 'project notes\n' >"$root/tree/notes.md"

# The configuration: scan the tree, checksum the text files, and keep the image and
# the report inside build/sample.
cat >"$root/sample.cfg" <<CFG
; Sample configuration written by tools/sample.sh
SCAN $root/tree/*
CRCSCAN *.txt
DBNAME $root/run/sample.idx
REPORT $root/run/report.txt
REPORTWIDTH 132
CFG

# diffdata.znt goes to the current directory: run from build/sample/run.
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

echo
echo "=== Second run: one file edited, one deleted, one added ==="
echo "\$ zantor @$root/sample.cfg"
../../zantor "@$root/sample.cfg" || echo " (exit status $?)"
echo
echo
echo "=== The report file, $root/run/report.txt ==="
# The report marks changed files with code page 437 corners; show them as such on a
# UTF-8 terminal.
if [ "$(locale charmap 2>/dev/null)" = UTF-8 ] && command -v iconv >/dev/null; then
  echo "(shown converted from code page 437 to UTF-8)"
  iconv -f CP437 -t UTF-8 "$root/run/report.txt"
else
  cat "$root/run/report.txt"
fi
echo
echo "The image is $root/run/sample.idx, the change data file $root/run/diffdata.znt."
