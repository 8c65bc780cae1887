#!/usr/bin/env bash
# Too few descriptors for the checksum pass: under descriptor limits (ulimit -n) from
# where the program can start upwards, every run either ends with status 1 and
# "Error #24 (Too many open files) on ...", the image byte for byte as it was, or
# succeeds with every checksum: its image is that of a run without a limit, and it lists
# the one change that only the checksum shows. A run never drops checksums silently, and
# some limit makes the checksum pass itself fail ("on file reading").
set -u
zantor=$1
# The sanitizers' run-time needs descriptors of its own (it probes memory through a pipe)
# and reports false faults when there are none left; the unit tests cover these failures
# under the sanitizers.
if ldd "$zantor" 2>/dev/null | grep -q -e libasan -e libubsan; then
  echo "built with sanitizers"
  exit 77
fi

dir=$(mktemp -d /tmp/zantor-fdlimit-XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/t" "$dir/db"
fail() { echo "FAIL: $*"; exit 1; }

for i in $(seq 1000 3199); do echo "contents of $i" > "$dir/t/f$i"; done
touch -d '2024-01-01 00:00:00' "$dir/t/f2000"
printf 'DBNAME %s\nSCAN %s/*\nCRCSCAN *\n' "$dir/db/zantor.idx" "$dir/t" > "$dir/z.cfg"
(cd "$dir" && "$zantor" "@$dir/z.cfg") > "$dir/out" || fail "first run: $(cat "$dir/out")"
cp "$dir/db/zantor.idx" "$dir/old.idx"

# New contents of the same size and time: only the checksum tells.
echo "CONTENTS OF 2000" > "$dir/t/f2000"
touch -d '2024-01-01 00:00:00' "$dir/t/f2000"
(cd "$dir" && "$zantor" "@$dir/z.cfg") > "$dir/out" || fail "reference run: $(cat "$dir/out")"
grep -q "Changed: $dir/t/f2000" "$dir/out" || fail "the reference run lists no change: $(cat "$dir/out")"
cp "$dir/db/zantor.idx" "$dir/new.idx"

places=""
for limit in $(seq 4 40); do
  cp "$dir/old.idx" "$dir/db/zantor.idx"
  (cd "$dir" && ulimit -n "$limit" && exec "$zantor" "@$dir/z.cfg") > "$dir/out" 2> "$dir/err"
  status=$?
  out=$(cat "$dir/out")
  # Too few to read the configuration or walk the tree: other rules speak of that.
  grep -q "Calculating CRC data" "$dir/out" || continue
  ! grep -q "SCAN directory cannot be read" "$dir/out" || continue
  [ ! -s "$dir/err" ] || fail "standard error under $limit: $(cat "$dir/err")"
  left=$(ls -A "$dir/db" | tr '\n' ' ')
  [ "$left" = "zantor.idx zantor.idx.lock " ] || fail "left beside the image under $limit: $left"
  case "$status" in
    0)
      cmp -s "$dir/new.idx" "$dir/db/zantor.idx" || fail "under $limit the image lacks checksums"
      grep -q "Changed: $dir/t/f2000" "$dir/out" || fail "under $limit the change is not listed"
      place="a complete run"
      ;;
    1)
      cmp -s "$dir/old.idx" "$dir/db/zantor.idx" || fail "the image changed under $limit"
      # The error line is the last, or the one before the line that says the image
      # stays as it was (once the previous image has been loaded).
      place=$(printf '%s' "$out" | tail -n 1)
      if [ "$place" = "The image was not replaced; the next run lists these changes again." ]; then
        place=$(printf '%s' "$out" | tail -n 2 | head -n 1)
      fi
      case "$place" in
        "Error #24 (Too many open files) on file reading $dir/t/f"*) place="file reading" ;;
        "Error #24 (Too many open files) on "*) ;;
        *) fail "under $limit the output ends: $place" ;;
      esac
      ;;
    *) fail "status $status under $limit: $(tail -c 200 "$dir/out")" ;;
  esac
  case "$places" in *"[$place]"*) ;; *) places="$places[$place]" ;; esac
done
case "$places" in *"[file reading]"*) ;; *) fail "no limit made the checksum pass fail: $places" ;; esac
case "$places" in *"[a complete run]"*) ;; *) fail "no limit let the run complete: $places" ;; esac
echo "ok: $places"
