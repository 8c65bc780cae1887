#!/usr/bin/env bash
# Out of memory anywhere in a run: under address-space limits from the least a whole run
# needs downwards, every run that gets as far as its first message ends with status 1 and
# "Error #12 (Cannot allocate memory) on ...", writes nothing to standard error, and
# leaves the image byte for byte and no temporary file. A run may also still succeed
# below that limit: the walk and the checksums start helper threads where they can, and
# a run that could start none needs less memory than one that started some; it must then
# end as a complete run, with the image of the unchanged tree, the same bytes.
set -u
zantor=$1
# The sanitizers reserve far more address space than any limit here allows.
if ldd "$zantor" 2>/dev/null | grep -q -e libasan -e libubsan -e libtsan; then
  echo "built with sanitizers"
  exit 77
fi

dir=$(mktemp -d /tmp/zantor-oom-XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/t" "$dir/db"
fail() { echo "FAIL: $*"; exit 1; }

(cd "$dir/t" && for i in $(seq 1 20000); do : > "a-file-with-a-rather-long-name-$i"; done)
printf 'DBNAME %s\nSCAN %s/*\n' "$dir/db/zantor.idx" "$dir/t" > "$dir/z.cfg"
(cd "$dir" && "$zantor" "@$dir/z.cfg") > "$dir/first.out" || fail "first run: $(cat "$dir/first.out")"
cp "$dir/db/zantor.idx" "$dir/old.idx"

# kB of address space; status of the run.
run_limited() {
  (cd "$dir" && ulimit -v "$1" && exec "$zantor" "@$dir/z.cfg") > "$dir/out" 2> "$dir/err"
}

# The least limit (in steps of 256 kB) under which a whole run succeeds.
low=1024 high=262144
run_limited $high || fail "no run under $high kB: $(tail -c 200 "$dir/out")"
while [ $((high - low)) -gt 256 ]; do
  mid=$(((low + high) / 2))
  if run_limited $mid; then high=$mid; else low=$mid; fi
done

places=""
limit=$((high - 256))
while [ $limit -gt 0 ]; do
  run_limited $limit
  status=$?
  # Below some limit the program cannot even be loaded or start: the sweep ends there.
  grep -q "Loading configuration file" "$dir/out" || break
  out=$(cat "$dir/out")
  if [ "$status" -eq 0 ]; then
    case "$out" in
      *"Exit OK - Errorlevel 0") ;;
      *) fail "status 0 under $limit kB: $(tail -c 200 "$dir/out")" ;;
    esac
  fi
  [ "$status" -le 1 ] || fail "status $status under $limit kB: $(tail -c 200 "$dir/out")"
  [ ! -s "$dir/err" ] || fail "standard error under $limit kB: $(cat "$dir/err")"
  place=$(printf '%s' "$out" | tail -n 1)
  # A run that fails once the previous image is loaded says last that it kept the image.
  if [ "$place" = "The image was not replaced; the next run lists these changes again." ]; then
    place=$(printf '%s' "$out" | tail -n 2 | head -n 1)
  fi
  case "$place" in
    "Error #12 (Cannot allocate memory) on "*) ;;
    *"Exit OK - Errorlevel 0") place="a complete run" ;;
    *) fail "under $limit kB the output ends: $place" ;;
  esac
  cmp -s "$dir/old.idx" "$dir/db/zantor.idx" || fail "the image changed under $limit kB"
  left=$(ls -A "$dir/db" | tr '\n' ' ')
  [ "$left" = "zantor.idx zantor.idx.lock " ] || fail "left beside the image: $left"
  case "$places" in *"[$place]"*) ;; *) places="$places[$place]" ;; esac
  limit=$((limit - 256))
done
case "$places" in *"Error #12"*) ;; *) fail "no limit made the run fail" ;; esac

# Below that, too little to start: a message on standard error and status 1, or the
# dynamic loader's own refusal (127) further down; never a signal, nothing changed.
for step in $(seq 0 96); do
  low_limit=$((limit + 256 - step * 16))
  run_limited $low_limit
  status=$?
  [ "$status" -le 1 ] || [ "$status" -eq 127 ] ||
    fail "status $status under $low_limit kB: $(cat "$dir/err")"
  if [ "$status" -eq 1 ] && ! grep -q "Loading configuration file" "$dir/out"; then
    [ "$(cat "$dir/err")" = "zantor: not enough memory to start" ] ||
      fail "under $low_limit kB standard error holds: $(cat "$dir/err")"
  fi
  cmp -s "$dir/old.idx" "$dir/db/zantor.idx" || fail "the image changed under $low_limit kB"
done
echo "ok: a whole run needs about $high kB; below it, the run ended at: $places"
