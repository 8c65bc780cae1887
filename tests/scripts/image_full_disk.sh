#!/usr/bin/env bash
# A disk that fills up while the new image is written: the run ends with status 1 and an
# "Error #" message, the old image stays byte for byte, and no temporary file is left.
# The full disk is a file-size limit on the run. The program itself ignores SIGXFSZ, so
# that the write fails instead of killing it.
set -u
zantor=$1
command -v prlimit >/dev/null || { echo "prlimit not found"; exit 77; }

dir=$(mktemp -d /tmp/zantor-fulldisk-XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/t" "$dir/db"
fail() { echo "FAIL: $*"; exit 1; }

for i in $(seq 1 40); do echo "$i" > "$dir/t/file$i"; done
printf 'DBNAME %s\nSCAN %s/*\nCRCSCAN *\n' "$dir/db/zantor.idx" "$dir/t" > "$dir/z.cfg"
(cd "$dir" && "$zantor" "@$dir/z.cfg") > "$dir/first.out" || fail "first run: $(cat "$dir/first.out")"
cp "$dir/db/zantor.idx" "$dir/old.idx"
size=$(stat -c %s "$dir/old.idx")

# More files: the new image no longer fits under the limit.
for i in $(seq 41 200); do echo "$i" > "$dir/t/file$i"; done
(
  cd "$dir" && exec prlimit --fsize=$((size + 100)) "$zantor" "@$dir/z.cfg"
) | cat > "$dir/second.out"
status=${PIPESTATUS[0]}
out=$(cat "$dir/second.out")

[ "$status" -eq 1 ] || fail "status $status, output: $out"
case "$out" in
  *$'\nError #27 (File too large) on temporary file write') ;;
  *) fail "unexpected output: $out" ;;
esac
cmp -s "$dir/old.idx" "$dir/db/zantor.idx" || fail "the old image changed"
left=$(ls -A "$dir/db" | tr '\n' ' ')
[ "$left" = "zantor.idx zantor.idx.lock " ] || fail "left in the image directory: $left"

# With room again, the next run goes on from the old image.
(cd "$dir" && "$zantor" "@$dir/z.cfg") > "$dir/third.out" || fail "third run: $(cat "$dir/third.out")"
grep -q "Loading previous image" "$dir/third.out" || fail "third run did not load the image"
echo "ok"
